/*
 * Lets a repeated log line through at most once per interval, counting the refused lines under one
 * mutex and handing that count to the next line that passes.
 */
#include "logthrottle.h"

#include <chrono>
#include <climits>

LogThrottle::LogThrottle(qint64 intervalMs) : m_intervalMs(intervalMs) {}

bool LogThrottle::allow(int& suppressed)
{
    using namespace std::chrono;
    const qint64 now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started && now - m_lastMs < m_intervalMs) {
        // Capped so that a long flood cannot overflow the count.
        if (m_suppressed < INT_MAX)
            ++m_suppressed;
        return false;
    }
    m_started = true;
    m_lastMs = now;
    suppressed = m_suppressed;
    m_suppressed = 0;
    return true;
}
