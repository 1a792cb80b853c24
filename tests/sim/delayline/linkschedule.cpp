#include "linkschedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

LinkSchedule::LinkSchedule(std::int64_t delayNs, std::int64_t jitterNs, std::uint64_t rateBit,
                           std::int64_t queueNs, std::uint64_t seed)
    : m_delayNs(delayNs),
      m_jitterNs(std::min(jitterNs, delayNs)),
      m_rateBit(rateBit),
      m_queueNs(queueNs),
      m_random(seed),
      m_linkFreeNs(std::numeric_limits<std::int64_t>::min()),
      m_lastDueNs(std::numeric_limits<std::int64_t>::min())
{
}

std::optional<std::int64_t> LinkSchedule::admit(std::int64_t arrivalNs, std::size_t bytes)
{
    const std::int64_t startNs = std::max(arrivalNs, m_linkFreeNs);
    if (startNs - arrivalNs > m_queueNs)
        return std::nullopt;
    m_linkFreeNs = startNs + serialisationNs(bytes);
    m_lastDueNs = std::max(m_linkFreeNs + travelNs(), m_lastDueNs);
    return m_lastDueNs;
}

std::int64_t LinkSchedule::serialisationNs(std::size_t bytes) const
{
    if (m_rateBit == 0)
        return 0;
    // Long double holds bytes * 8e9 exactly for any frame; rounding up keeps a
    // frame from ever leaving before its last bit would have.
    const long double ns = std::ceil(static_cast<long double>(bytes) * 8.0e9L / static_cast<long double>(m_rateBit));
    // Decades: no frame comes near it, and any length still leaves room in 64 bits
    // for the times it is added to.
    constexpr long double longestNs = 1.0e18L;
    return static_cast<std::int64_t>(std::min(ns, longestNs));
}

std::int64_t LinkSchedule::travelNs()
{
    if (m_jitterNs == 0)
        return m_delayNs;
    std::uniform_int_distribution<std::int64_t> jitter(-m_jitterNs, m_jitterNs);
    return m_delayNs + jitter(m_random);
}
