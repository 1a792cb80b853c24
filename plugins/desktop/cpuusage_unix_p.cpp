#include "cpuusage_unix_p.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Both files are a few hundred bytes; anything past this is not needed.
constexpr size_t kReadLimit = 4096;

// Reads the first line of an open file into buffer (NUL-terminated). False on a read
// error or an empty file.
bool readFirstLine(FILE* file, char (&buffer)[kReadLimit])
{
    const size_t n = fread(buffer, 1, kReadLimit - 1, file);
    if (n == 0)
        return false;
    buffer[n] = '\0';
    if (char* newline = static_cast<char*>(memchr(buffer, '\n', n)))
        *newline = '\0';
    return true;
}

quint64 delta(quint64 current, quint64 previous)
{
    // Counters never run backwards; if a reading says so, nothing was measured.
    return current > previous ? current - previous : 0;
}

} // namespace

bool parseProcessStat(const char* text, pstat* result)
{
    *result = pstat();
    const char* end = strrchr(text, ')');
    if (!end)
        return false;
    // After the command name: state, ppid, pgrp, session, tty, tpgid, flags, minflt,
    // cminflt, majflt, cmajflt, utime, stime, cutime, cstime, priority, nice, threads,
    // itrealvalue, starttime, vsize, rss.
    qint64 rssPages = 0;
    const int fields = sscanf(end + 1,
                              " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u"
                              " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNd64
                              " %*d %*d %*d %*d %*u %" SCNu64 " %" SCNd64,
                              &result->utime_ticks, &result->stime_ticks, &result->cutime_ticks,
                              &result->cstime_ticks, &result->vsize, &rssPages);
    if (fields < 4) {
        *result = pstat();
        return false;
    }
    if (fields == 6 && rssPages > 0)
        result->rss = static_cast<quint64>(rssPages) * static_cast<quint64>(getpagesize());
    return true;
}

bool parseSystemStat(const char* text, quint64* total)
{
    quint64 v[10] = {};
    const int fields = sscanf(text,
                              "%*s %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                              " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    if (fields < 1)
        return false;
    quint64 sum = 0;
    for (quint64 x : v)
        sum += x;
    *total = sum;
    return true;
}

qint16 cpuPercent(const pstat& previous, const pstat& current)
{
    const quint64 total = delta(current.cpu_total_time, previous.cpu_total_time);
    if (total == 0)
        return 0;
    const quint64 user = delta(current.utime_ticks + static_cast<quint64>(current.cutime_ticks),
                               previous.utime_ticks + static_cast<quint64>(previous.cutime_ticks));
    const quint64 system = delta(current.stime_ticks + static_cast<quint64>(current.cstime_ticks),
                                 previous.stime_ticks + static_cast<quint64>(previous.cstime_ticks));
    const double t = static_cast<double>(total);
    const double percent = static_cast<double>(user) / t * 100.0 + static_cast<double>(system) / t * 100.0;
    // Children reaped during the interval bring all their time at once; never show more
    // than the whole machine.
    return static_cast<qint16>(std::clamp(percent, 0.0, 100.0));
}

int get_usage(const char* processPath, const char* systemPath, pstat* result)
{
    FILE* process = fopen(processPath, "r");
    if (!process) {
        perror("FOPEN ERROR ");
        return -1;
    }
    FILE* system = fopen(systemPath, "r");
    if (!system) {
        perror("FOPEN ERROR ");
        fclose(process);
        return -1;
    }

    char buffer[kReadLimit];
    pstat sample;
    const bool processOk = readFirstLine(process, buffer) && parseProcessStat(buffer, &sample);
    fclose(process);
    const bool systemOk = processOk && readFirstLine(system, buffer)
        && parseSystemStat(buffer, &sample.cpu_total_time);
    fclose(system);
    if (!systemOk)
        return -1;
    *result = sample;
    return 0;
}

int get_usage(int pid, pstat* result)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    return get_usage(path, "/proc/stat", result);
}

CpuUsage_unix_p::CpuUsage_unix_p(int pid)
    : m_pid(pid)
{
    m_havePrevious = read(&m_current);
    m_previous = m_current;
}

CpuUsage_unix_p::CpuUsage_unix_p(const QByteArray& processPath, const QByteArray& systemPath)
    : m_processPath(processPath)
    , m_systemPath(systemPath)
{
    m_havePrevious = read(&m_current);
    m_previous = m_current;
}

bool CpuUsage_unix_p::read(pstat* sample) const
{
    if (m_processPath.isEmpty())
        return get_usage(m_pid, sample) == 0;
    return get_usage(m_processPath.constData(), m_systemPath.constData(), sample) == 0;
}

qint16 CpuUsage_unix_p::usage()
{
    // A failed reading keeps the last value on show and the last good sample as the
    // start of the next interval.
    if (!read(&m_current))
        return m_last;
    if (m_havePrevious)
        m_last = cpuPercent(m_previous, m_current);
    m_previous = m_current;
    m_havePrevious = true;
    return m_last;
}
