/*
 * Under a mutex, allow passes the first call and then one call per interval, counting the calls it
 * refuses. Example with 1000 ms: calls at 0 and 1000 pass, and a call at 500 is refused and
 * counted.
 */
#include "warningthrottle.h"

#include <chrono>
#include <climits>

WarningThrottle::WarningThrottle(qint64 intervalMs) : m_intervalMs(intervalMs) {}

bool WarningThrottle::allow(int& suppressed)
{
    return allow(monotonicMs(), suppressed);
}

bool WarningThrottle::allow(qint64 nowMs, int& suppressed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started && nowMs - m_lastMs < m_intervalMs) {
        // The count stops at INT_MAX instead of overflowing.
        if (m_suppressed < INT_MAX)
            ++m_suppressed;
        return false;
    }
    m_started = true;
    m_lastMs = nowMs;
    suppressed = m_suppressed;
    m_suppressed = 0;
    return true;
}

qint64 WarningThrottle::monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
