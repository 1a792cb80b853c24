/*
 * Counts one direction's delivered, dropped, lost and failed frames and how late deliveries were,
 * and formats them as one summary line.
 */
#include "linkstats.h"

#include <algorithm>
#include <cstdio>

void LinkStats::delivered(std::size_t bytes, std::int64_t lateNs)
{
    ++m_frames;
    m_bytes += bytes;
    // Strictly above the limit: 3 ms late counts, exactly 2 ms does not.
    if (lateNs > lateLimitNs)
        ++m_late;
    m_worstLateNs = std::max(m_worstLateNs, lateNs);
}

std::string LinkStats::line(const std::string& direction) const
{
    // A longer line is cut short by snprintf rather than overrunning.
    char text[256];
    std::snprintf(text, sizeof text, "%s frames=%llu bytes=%llu dropped=%llu late=%llu worst_late_ms=%.3f errors=%llu"
                  " lost=%llu",
                  direction.c_str(), static_cast<unsigned long long>(m_frames),
                  static_cast<unsigned long long>(m_bytes), static_cast<unsigned long long>(m_dropped),
                  static_cast<unsigned long long>(m_late), static_cast<double>(m_worstLateNs) / 1.0e6,
                  static_cast<unsigned long long>(m_errors), static_cast<unsigned long long>(m_lost));
    return text;
}
