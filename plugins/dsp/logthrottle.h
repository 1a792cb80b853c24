#ifndef LOGTHROTTLE_H
#define LOGTHROTTLE_H

#include <QtGlobal>
#include <mutex>

// Keeps a repeated line of a hot path (a ring that overflows on every block) from
// flooding the log: the first line passes, then at most one per interval, and the one
// that passes tells how many were held back. Safe from several threads.
class LogThrottle
{
public:
    explicit LogThrottle(qint64 intervalMs = 1000);

    // True when a line may be written now; suppressed then holds the number of lines
    // held back since the last one written.
    bool allow(int& suppressed);

private:
    const qint64 m_intervalMs;
    std::mutex m_mutex;
    bool m_started = false;
    qint64 m_lastMs = 0;
    int m_suppressed = 0;
};

#endif // LOGTHROTTLE_H
