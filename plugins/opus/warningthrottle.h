#ifndef WARNINGTHROTTLE_H
#define WARNINGTHROTTLE_H

#include <QtGlobal>
#include <mutex>

// Keeps a flood of bad input from flooding the log: the first warning passes, then at
// most one per interval; the ones held back are counted so the next one that passes
// can say how many were dropped. Safe to call from several threads.
class WarningThrottle
{
public:
    explicit WarningThrottle(qint64 intervalMs = 1000);

    // True when a warning may be written now. suppressed receives the number held
    // back since the last one that passed (only meaningful when true is returned).
    bool allow(int& suppressed);
    // The same against a given monotonic time in milliseconds.
    bool allow(qint64 nowMs, int& suppressed);

    static qint64 monotonicMs();

private:
    const qint64 m_intervalMs;
    std::mutex m_mutex;
    bool m_started = false;
    qint64 m_lastMs = 0;
    int m_suppressed = 0;
};

#endif // WARNINGTHROTTLE_H
