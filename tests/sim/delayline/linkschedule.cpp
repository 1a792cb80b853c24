#include "linkschedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The two directions' jitter generators take neighbouring seeds; a mixed seed (the
// SplitMix64 finaliser) keeps the loss generator's draws apart from both.
std::uint64_t lossSeed(std::uint64_t seed)
{
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

} // namespace

LinkSchedule::LinkSchedule(std::int64_t delayNs, std::int64_t jitterNs, std::uint64_t rateBit,
                           std::int64_t queueNs, std::uint64_t seed, double lossPercent)
    : m_delayNs(delayNs),
      m_jitterNs(std::min(jitterNs, delayNs)),
      m_rateBit(rateBit),
      m_queueNs(queueNs),
      m_lossChance(std::clamp(lossPercent / 100.0, 0.0, 1.0)),
      m_random(seed),
      m_lossRandom(lossSeed(seed)),
      m_linkFreeNs(std::numeric_limits<std::int64_t>::min()),
      m_lastDueNs(std::numeric_limits<std::int64_t>::min())
{
}

LinkSchedule::Admission LinkSchedule::admit(std::int64_t arrivalNs, std::size_t bytes)
{
    if (lose())
        return Admission{std::nullopt, true};
    const std::int64_t startNs = std::max(arrivalNs, m_linkFreeNs);
    if (startNs - arrivalNs > m_queueNs)
        return Admission{};
    m_linkFreeNs = startNs + serialisationNs(bytes);
    m_lastDueNs = std::max(m_linkFreeNs + travelNs(), m_lastDueNs);
    return Admission{m_lastDueNs, false};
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

bool LinkSchedule::lose()
{
    // Exact at both ends: no draw can lose a frame at 0 % or keep one at 100 %.
    if (m_lossChance <= 0.0)
        return false;
    if (m_lossChance >= 1.0)
        return true;
    return std::bernoulli_distribution(m_lossChance)(m_lossRandom);
}

std::int64_t LinkSchedule::travelNs()
{
    if (m_jitterNs == 0)
        return m_delayNs;
    std::uniform_int_distribution<std::int64_t> jitter(-m_jitterNs, m_jitterNs);
    return m_delayNs + jitter(m_random);
}
