/*
 * Tests the log record format and the log file writer. Logger::record turns a type, a context and
 * a text into one line: "Level: text ; file ; function ; line", ended by a carriage return.
 * Control characters and line separators are escaped, info messages give an empty record, and an
 * empty message still gives a record. The LogFile tests count open descriptors under
 * /proc/self/fd, so they need Linux. They check that the file stays open between writes and that
 * records from several threads arrive whole. They also check that a renamed or deleted file is
 * reopened at its path, at most once per interval, and that a vanished folder keeps the current
 * file.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <thread>
#include <vector>

#include "logfile.h"
#include "logger.h"

namespace {

// One parameter row: the message type and text given to record(), and the exact line expected
// back.
struct RecordCase {
    QtMsgType type;
    QString message;
    QString expected;
};

// Google Test uses PrintTo to name a parameter in failure output. It prints the level number and
// the first 24 characters of the escaped text, so raw control characters never reach the terminal.
void PrintTo(const RecordCase& c, std::ostream* out)
{
    *out << "level" << int(c.type) << " " << Logger::escaped(c.message).left(24).toStdString();
}

class LoggerRecord : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(LoggerRecord, IsOneLineInTheFixedFormat)
{
    const RecordCase& c = GetParam();
    const QMessageLogContext noContext;
    EXPECT_EQ(Logger::record(c.type, noContext, c.message).toStdString(), c.expected.toStdString());
}

// Each level gets its prefix. Info gives an empty string, meaning nothing is written, and an empty
// warning still gives a full record with an empty text.
INSTANTIATE_TEST_SUITE_P(Levels, LoggerRecord,
    ::testing::Values(RecordCase{QtDebugMsg, "text", "Debug: text ;  ;  ; 0\r"},
        RecordCase{QtWarningMsg, "text", "Warning: text ;  ;  ; 0\r"},
        RecordCase{QtCriticalMsg, "text", "Critical: text ;  ;  ; 0\r"},
        RecordCase{QtFatalMsg, "text", "Fatal: text ;  ;  ; 0\r"},
        RecordCase{QtInfoMsg, "text", ""},
        RecordCase{QtWarningMsg, "", "Warning:  ;  ;  ; 0\r"}));

// Text from a client must never end a record early or start a forged one.
INSTANTIATE_TEST_SUITE_P(ControlCharacters, LoggerRecord,
    ::testing::Values(RecordCase{QtWarningMsg, "a\r\nWarning: forged ;  ;  ; 0", "Warning: a\\r\\nWarning: forged ;  ;  ; 0 ;  ;  ; 0\r"},
        RecordCase{QtWarningMsg, "tab\there", "Warning: tab\\there ;  ;  ; 0\r"},
        RecordCase{QtWarningMsg, QString("nul") + QChar(0) + "bell\x07" + "esc\x1b" + "del\x7f", "Warning: nul\\x00bell\\x07esc\\x1bdel\\x7f ;  ;  ; 0\r"},
        RecordCase{QtWarningMsg, QString("c1") + QChar(0x85) + "ls" + QChar(0x2028) + "ps" + QChar(0x2029), "Warning: c1\\u0085ls\\u2028ps\\u2029 ;  ;  ; 0\r"},
        RecordCase{QtWarningMsg, QString::fromUtf8("Kanal \xc3\xa4 \xe2\x82\xac \\n"), QString::fromUtf8("Warning: Kanal \xc3\xa4 \xe2\x82\xac \\n ;  ;  ; 0\r")}));

// With a full context, the file, function and line fields are filled in that order.
TEST(Logger, ContextFieldsAreWrittenWhenPresent)
{
    const QMessageLogContext context("file.cpp", 42, "void f()", "default");
    EXPECT_EQ(Logger::record(QtDebugMsg, context, "m").toStdString(), "Debug: m ; file.cpp ; void f() ; 42\r");
}

// Counts the descriptors of this process whose link target equals the canonical path of the file;
// each open descriptor on the file counts once.
int descriptorsOn(const QString& path)
{
    int count = 0;
    const QString target = QFileInfo(path).canonicalFilePath();
    // QDir::System is needed to list entries whose links do not resolve to a file, such as sockets
    // and pipes.
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == target)
            ++count;
    }
    return count;
}

// The file stays open between records, and records of several threads arrive whole.
TEST(LogFile, StaysOpenAndKeepsRecordsOfSeveralThreadsWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("logfile.log");
    {
        // Leaves text in the file from a previous run, which clear() must remove down to size 0.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("left from last time\n");
    }
    LogFile log(path);
    log.clear();
    EXPECT_EQ(QFileInfo(path).size(), 0);
    ASSERT_TRUE(log.write("first\r\n"));
    // Exactly one descriptor after a record shows that the writer keeps the file open instead of
    // opening and closing it for every record.
    EXPECT_EQ(descriptorsOn(path), 1) << "kept open after a record";

    // 4 threads times 500 writes of a 202-byte record make 2000 records, and any interleaving
    // would break one of them.
    const QByteArray record = QByteArray(200, 'x') + "\r\n";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                log.write(record);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(descriptorsOn(path), 1);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Splitting on '\n' gives one more piece than there are newlines: the "first" line, 2000
    // records, and an empty piece after the last newline, so 2002.
    ASSERT_EQ(lines.size(), 1 + 2000 + 1);
    EXPECT_EQ(lines.first(), "first\r");
    for (int i = 1; i <= 2000; ++i)
        ASSERT_EQ(lines.at(i), record.left(record.size() - 1)) << "line " << i;
}

// Returns "<missing>" for a file that cannot be opened, so a comparison fails with a readable
// value.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// logrotate renames the file (or an operator deletes it); the path must get a file
// again and the records, while the old file takes no more of them.
TEST(LogFile, ARotatedOrDeletedFileComesBackAtItsPath)
{
    for (const bool rename : {true, false}) {
        SCOPED_TRACE(rename ? "renamed" : "deleted");
        QTemporaryDir dir;
        const QString path = dir.filePath("logfile.log");
        const QString rotated = dir.filePath("logfile.log.1");
        // An interval of 0 makes the writer look at the path on every write, so the rename or
        // deletion is seen on the very next record.
        LogFile log(path, 0);
        ASSERT_TRUE(log.write("before\r\n"));
        if (rename)
            ASSERT_TRUE(QFile::rename(path, rotated));
        else
            ASSERT_TRUE(QFile::remove(path));
        // This write must see that the path no longer names its file and create a new file there,
        // so "before" is the only record the old file holds.
        ASSERT_TRUE(log.write("after\r\n"));
        ASSERT_TRUE(log.write("later\r\n"));
        EXPECT_EQ(contents(path), "after\r\nlater\r\n");
        if (rename) {
            EXPECT_EQ(contents(rotated), "before\r\n");
            // Once it has reopened, the writer must have closed the descriptor on the renamed
            // file.
            EXPECT_EQ(descriptorsOn(rotated), 0) << "the old file is let go";
        }
        EXPECT_EQ(descriptorsOn(path), 1) << "still one descriptor";
    }
}

// With a 1000 ms interval, a write soon after the rename still goes to the renamed file. The first
// write after the interval looks at the path again and starts a new file there.
TEST(LogFile, ThePathIsComparedAtMostOncePerInterval)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("logfile.log");
    const QString rotated = dir.filePath("logfile.log.1");
    LogFile log(path, 1000);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(log.write("first\r\n"));
    ASSERT_TRUE(QFile::rename(path, rotated));
    ASSERT_TRUE(log.write("soon\r\n"));
    // Records whether the second write came well inside the interval. On a slow machine the check
    // on the renamed file is skipped rather than failed.
    const bool soon = clock.elapsed() < 800;
    // Sleeps until 1100 ms after the start, past the interval; qMax keeps the sleep at 0 if that
    // time has already passed.
    QThread::msleep(static_cast<unsigned long>(qMax<qint64>(0, 1100 - clock.elapsed())));
    ASSERT_TRUE(log.write("late\r\n"));
    EXPECT_EQ(contents(path), "late\r\n");
    if (soon)
        EXPECT_EQ(contents(rotated), "first\r\nsoon\r\n") << "no look at the path within the interval";
}

// A folder that is gone as well: the records keep going to the open file until the
// path can be opened again.
TEST(LogFile, AMissingFolderKeepsTheOpenFile)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("config");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/logfile.log";
    const QString moved = dir.filePath("moved");
    LogFile log(path, 0);
    ASSERT_TRUE(log.write("one\r\n"));
    // Moving the folder makes the path impossible to open. The writer keeps its descriptor, which
    // now refers to the file in the moved folder.
    ASSERT_TRUE(QDir().rename(folder, moved));
    ASSERT_TRUE(log.write("two\r\n"));
    EXPECT_EQ(contents(moved + "/logfile.log"), "one\r\ntwo\r\n");
    // Once the folder exists again, the next write opens a new file at the original path.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(log.write("three\r\n"));
    EXPECT_EQ(contents(path), "three\r\n");
}

} // namespace
