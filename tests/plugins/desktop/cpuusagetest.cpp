/*
 * Checks the Unix CPU meter in four layers: parsing one process stat line, summing the system
 * "cpu" line, turning two samples into a whole percentage, and reading samples from files. Both
 * parsers and the arithmetic take plain text or pstat values, so table-driven cases cover them
 * directly. The reading tests write their own stat and system files into a temporary directory and
 * pass those paths to get_usage and to the CpuUsage_unix_p meter. The meter tests then rewrite the
 * files between calls to usage() to set each interval.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <unistd.h>

#include "cpuusage.h"
#include "cpuusage_unix_p.h"

namespace {

// A process line with the given command name and times; the other numbers are
// arbitrary but well-formed.
QByteArray processLine(const QByteArray& comm, quint64 utime, quint64 stime, qint64 cutime, qint64 cstime)
{
    // The fields follow the kernel's stat layout, so utime, stime, cutime and cstime land in
    // fields 14 to 17. The vsize of 987654321 and the rss of 2500 pages sit in fields 23 and 24,
    // which the check after the table reads.
    return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 1523 0 0 0 " + QByteArray::number(utime) + " "
        + QByteArray::number(stime) + " " + QByteArray::number(cutime) + " " + QByteArray::number(cstime)
        + " 20 0 5 0 123456 987654321 2500 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
}

QByteArray systemText(quint64 user, quint64 idle)
{
    // Only user and idle are non-zero among the ten counters, so the total is user plus idle.
    // systemText(100, 900) gives 1000.
    return "cpu  " + QByteArray::number(user) + " 0 0 " + QByteArray::number(idle)
        + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n";
}

} // namespace

TEST(CpuParser, ProcessLineFields)
{
    struct Case {
        const char* name;
        QByteArray text;
        bool ok;
        quint64 utime, stime;
        qint64 cutime, cstime;
    };
    // After the state, the numbers 1 to 10 fill fields 4 to 13 and 11 to 14 land in the time
    // fields. The line stops right after vsize 4096 and rss 3, so a line with nothing past rss
    // must still parse.
    const QByteArray tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 20 0 5 0 99 4096 3\n";
    const Case cases[] = {
        {"plain", processLine("valkor", 100, 20, 3, 4), true, 100, 20, 3, 4},
        // Blanks and brackets in the command name must not shift the fields.
        {"blanks", processLine("my server", 7, 8, 9, 10), true, 7, 8, 9, 10},
        {"brackets", processLine("a) b (c) ) d", 1, 2, 3, 4), true, 1, 2, 3, 4},
        {"short tail", "1 (x)" + tail, true, 11, 12, 13, 14},
        {"no bracket", "1 valkor S 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n", false, 0, 0, 0, 0},
        {"empty", "", false, 0, 0, 0, 0},
        {"cut before times", "1 (x) S 1 2 3 4 5 6 7 8 9 10", false, 0, 0, 0, 0},
        {"cut inside times", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12", false, 0, 0, 0, 0},
        {"garbage", "1 (x) S one two three", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pstat s;
        // Seeding 999 shows that a failing parse leaves the times at zero rather than untouched,
        // because the failing cases expect 0.
        s.utime_ticks = 999;
        EXPECT_EQ(parseProcessStat(c.text.constData(), &s), c.ok);
        EXPECT_EQ(s.utime_ticks, c.utime);
        EXPECT_EQ(s.stime_ticks, c.stime);
        EXPECT_EQ(s.cutime_ticks, c.cutime);
        EXPECT_EQ(s.cstime_ticks, c.cstime);
    }

    pstat s;
    ASSERT_TRUE(parseProcessStat(processLine("valkor", 1, 2, 3, 4).constData(), &s));
    EXPECT_EQ(s.vsize, 987654321u);
    EXPECT_EQ(s.rss, 2500u * static_cast<quint64>(getpagesize()));
}

TEST(CpuParser, SystemLineTotal)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        quint64 total;
    };
    // Only the first ten counters are summed. Ten counters 10 to 100 give 550, seven counters 1 to
    // 7 give 28, and eleven counters give ten ones, 10, leaving out the 1000.
    const Case cases[] = {
        {"ten counters", "cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 1 1 1 1 1 1 1 1 1\n", true, 550},
        // Older kernels print fewer counters; the next line must not be summed in.
        {"seven counters", "cpu 1 2 3 4 5 6 7\ncpu0 100 100 100 100 100 100 100\n", true, 28},
        {"eleven counters", "cpu 1 1 1 1 1 1 1 1 1 1 1000\n", true, 10},
        {"large", "cpu 4000000000000 1 0 0 0 0 0 0 0 0\n", true, 4000000000001},
        {"no numbers", "cpu\nintr 5 6\n", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with 7 and checked only on success, so a failing case may leave it as it is.
        quint64 total = 7;
        // The reader hands over the first line only.
        QByteArray firstLine(c.text);
        // Cuts at the first newline, or keeps the whole text when there is none, so the next line
        // can never be summed in.
        firstLine.truncate(firstLine.indexOf('\n') < 0 ? firstLine.size() : firstLine.indexOf('\n'));
        EXPECT_EQ(parseSystemStat(firstLine.constData(), &total), c.ok);
        if (c.ok)
            EXPECT_EQ(total, c.total);
    }
}

TEST(CpuArithmetic, Percentages)
{
    struct Case {
        const char* name;
        quint64 du, ds, dtotal;
        qint64 dcu, dcs;
        int expected;
    };
    // Going by these cases, the result is (du + ds + dcu + dcs) * 100 / dtotal, truncated and
    // capped at 100, and 0 when dtotal is 0. For "children count", (10 + 20 + 10) * 100 / 1000 =
    // 4. For "2.5 + 0.5", 3000 / 1000 = 3.
    const Case cases[] = {
        {"no tick between readings", 5, 5, 0, 0, 0, 0},
        {"2.5 + 0.5", 25, 5, 1000, 0, 0, 3},
        {"1.9 truncated", 19, 0, 1000, 0, 0, 1},
        {"idle", 0, 0, 1000, 0, 0, 0},
        {"whole machine", 600, 400, 1000, 0, 0, 100},
        {"children count", 10, 0, 1000, 20, 10, 4},
        // Reaped children can bring more than the interval; never above the machine.
        {"clamped high", 5000, 0, 1000, 0, 0, 100},
        {"clamped far beyond 16 bits", 4000000000ull, 0, 1, 0, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pstat p;
        p.utime_ticks = 1000;
        p.stime_ticks = 2000;
        p.cutime_ticks = 30;
        p.cstime_ticks = 40;
        // Non-zero starting counters make the result depend on differences between the two
        // samples, not on absolute values.
        p.cpu_total_time = 100000;
        pstat n = p;
        n.utime_ticks += c.du;
        n.stime_ticks += c.ds;
        n.cutime_ticks += c.dcu;
        n.cstime_ticks += c.dcs;
        n.cpu_total_time += c.dtotal;
        EXPECT_EQ(cpuPercent(p, n), c.expected);
    }

    // Counters that run backwards (a zeroed reading, a wrapped total) measure nothing.
    pstat p;
    p.utime_ticks = 500;
    p.cpu_total_time = 1000;
    pstat zero;
    EXPECT_EQ(cpuPercent(p, zero), 0);
    pstat later = zero;
    // The total moves forward by 1000 here, yet utime falls from 500, and the expected result is
    // still 0.
    later.cpu_total_time = 2000;
    EXPECT_EQ(cpuPercent(p, later), 0);
}

TEST(CpuReading, FilesAndFailures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray proc = dir.filePath("stat").toLocal8Bit();
    const QByteArray sys = dir.filePath("system").toLocal8Bit();
    auto write = [](const QByteArray& path, const QByteArray& text) {
        QFile f(QString::fromLocal8Bit(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    pstat s;
    testing::internal::CaptureStderr();
    // Neither file exists yet, so the call fails and reports the open failure on stderr.
    EXPECT_EQ(get_usage(proc.constData(), sys.constData(), &s), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("FOPEN ERROR"), std::string::npos);

    write(proc, processLine("x y", 10, 20, 0, 0));
    testing::internal::CaptureStderr();
    // With only the process file written, the missing system file still fails the whole reading.
    EXPECT_EQ(get_usage(proc.constData(), sys.constData(), &s), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("FOPEN ERROR"), std::string::npos);

    write(sys, systemText(100, 900));
    ASSERT_EQ(get_usage(proc.constData(), sys.constData(), &s), 0);
    EXPECT_EQ(s.utime_ticks, 10u);
    EXPECT_EQ(s.stime_ticks, 20u);
    // 100 user plus 900 idle ticks.
    EXPECT_EQ(s.cpu_total_time, 1000u);

    write(sys, "");
    // An empty system file has no "cpu" line and fails the reading without a file-open error.
    EXPECT_EQ(get_usage(proc.constData(), sys.constData(), &s), -1);

    // The live files of this process.
    ASSERT_EQ(get_usage(getpid(), &s), 0);
    // The pid overload reads this test process's own live files.
    EXPECT_GT(s.cpu_total_time, 0u);
    EXPECT_GT(s.vsize, 0u);
    // The static usage() must stay within 0 to 100 whatever this process has used.
    const int now = CpuUsage::usage();
    EXPECT_GE(now, 0);
    EXPECT_LE(now, 100);
}

TEST(CpuReading, MeterKeepsLastGoodValue)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString proc = dir.filePath("stat");
    const QString sys = dir.filePath("system");
    auto write = [](const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    write(proc, processLine("valkor", 100, 100, 0, 0));
    write(sys, systemText(1000, 9000));

    // The meter measures from its construction.
    CpuUsage_unix_p meter(proc.toLocal8Bit(), sys.toLocal8Bit());
    // The constructor's reading is the baseline, and nothing has changed since, so there is no
    // interval to measure.
    EXPECT_EQ(meter.usage(), 0);

    write(proc, processLine("valkor", 150, 110, 0, 0));
    write(sys, systemText(1500, 10000)); // 1500 more ticks, 60 used: 4 %
    EXPECT_EQ(meter.usage(), 4);

    // A broken reading shows the last value...
    write(proc, "4242 (valkor) S 1 2\n");
    // The process line is cut before the times, so that parse fails. The result stays at the
    // previous 4 and the baseline is not replaced.
    EXPECT_EQ(meter.usage(), 4);
    QFile::remove(sys);
    // A missing system file writes an open error. The output is captured only to keep it out of
    // the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(meter.usage(), 4);
    testing::internal::GetCapturedStderr();

    // ...and the next good one measures from the last good sample.
    write(proc, processLine("valkor", 250, 110, 0, 0));
    write(sys, systemText(2000, 10500)); // 1000 more ticks since the last good one, 100 used
    EXPECT_EQ(meter.usage(), 10);
}

TEST(CpuReading, MeterStartingWithoutFilesMeasuresFromFirstGoodReading)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString proc = dir.filePath("stat");
    const QString sys = dir.filePath("system");
    // Constructing the meter without files writes an open error, which is swallowed here.
    testing::internal::CaptureStderr();
    CpuUsage_unix_p meter(proc.toLocal8Bit(), sys.toLocal8Bit());
    testing::internal::GetCapturedStderr();

    QFile p(proc), s(sys);
    ASSERT_TRUE(p.open(QIODevice::WriteOnly) && s.open(QIODevice::WriteOnly));
    p.write(processLine("valkor", 5000, 5000, 0, 0));
    s.write(systemText(10000, 10000));
    p.close();
    // Had the failed start left a zero baseline, 10000 process ticks over 20000 total would read
    // 50. Instead this first good reading becomes the baseline.
    s.close();
    // A whole lifetime of ticks is not one interval.
    EXPECT_EQ(meter.usage(), 0);
}
