#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <thread>
#include <vector>

#include "logfile.h"
#include "logger.h"

namespace {

struct RecordCase {
    QtMsgType type;
    QString message;
    QString expected;
};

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

TEST(Logger, ContextFieldsAreWrittenWhenPresent)
{
    const QMessageLogContext context("file.cpp", 42, "void f()", "default");
    EXPECT_EQ(Logger::record(QtDebugMsg, context, "m").toStdString(), "Debug: m ; file.cpp ; void f() ; 42\r");
}

int descriptorsOn(const QString& path)
{
    int count = 0;
    const QString target = QFileInfo(path).canonicalFilePath();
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
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("left from last time\n");
    }
    LogFile log(path);
    log.clear();
    EXPECT_EQ(QFileInfo(path).size(), 0);
    ASSERT_TRUE(log.write("first\r\n"));
    EXPECT_EQ(descriptorsOn(path), 1) << "kept open after a record";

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
    ASSERT_EQ(lines.size(), 1 + 2000 + 1);
    EXPECT_EQ(lines.first(), "first\r");
    for (int i = 1; i <= 2000; ++i)
        ASSERT_EQ(lines.at(i), record.left(record.size() - 1)) << "line " << i;
}

} // namespace
