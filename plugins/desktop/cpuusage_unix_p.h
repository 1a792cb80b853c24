#ifndef CPUUSAGE_UNIX_P_H
#define CPUUSAGE_UNIX_P_H

#include <QByteArray>
#include <QtGlobal>

// One reading of the process's and the machine's processor time, in clock ticks.
struct pstat
{
    quint64 utime_ticks = 0;
    qint64 cutime_ticks = 0;
    quint64 stime_ticks = 0;
    qint64 cstime_ticks = 0;
    quint64 vsize = 0; // bytes
    quint64 rss = 0;   // bytes
    quint64 cpu_total_time = 0;
};

// Parses the text of /proc/<pid>/stat. The command name may hold blanks and brackets,
// so the fields are read from after the last ")". False unless the four time fields
// are there.
bool parseProcessStat(const char* text, pstat* result);
// Sums the first (up to ten) numbers of the first line of /proc/stat, which totals
// all processors. False when the line holds no number.
bool parseSystemStat(const char* text, quint64* total);
// Percent of the machine used by the process between two readings, 0 to 100.
qint16 cpuPercent(const pstat& previous, const pstat& current);

// Reads both files into result: 0 on success, -1 on failure (a file that cannot be
// opened is reported on the standard error stream).
int get_usage(const char* processPath, const char* systemPath, pstat* result);
int get_usage(int pid, pstat* result);

class CpuUsage_unix_p
{
public:
    explicit CpuUsage_unix_p(int pid);
    // For tests: the process and system files at other paths.
    CpuUsage_unix_p(const QByteArray& processPath, const QByteArray& systemPath);

    // The percentage since the previous good reading; after a failed reading, the last
    // value shown.
    qint16 usage();

private:
    bool read(pstat* sample) const;

    int m_pid = 0;
    pstat m_current;
    pstat m_previous;
    QByteArray m_processPath;
    QByteArray m_systemPath;
    bool m_havePrevious = false;
    qint16 m_last = 0;
};

#endif // CPUUSAGE_UNIX_P_H
