#ifndef LINKSCHEDULE_H
#define LINKSCHEDULE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>

// When a frame that enters one direction of the modelled link comes out of the far
// end. The link sends one frame at a time at its rate, each frame then travels for
// the one-way delay give or take a uniform jitter, and frames leave in the order they
// came: like a router's queue in front of a long line. A frame that would wait in
// that queue longer than its limit is dropped, as a full router queue does. Times
// are nanoseconds on one monotonic clock.
class LinkSchedule
{
public:
    LinkSchedule(std::int64_t delayNs, std::int64_t jitterNs, std::uint64_t rateBit, std::int64_t queueNs,
                 std::uint64_t seed);

    // Due time of a frame of the given length that arrived at arrivalNs, or nothing
    // when the queue drops it. Calls come in order of arrival.
    std::optional<std::int64_t> admit(std::int64_t arrivalNs, std::size_t bytes);

    std::int64_t serialisationNs(std::size_t bytes) const;

private:
    std::int64_t travelNs();

    const std::int64_t m_delayNs;
    const std::int64_t m_jitterNs;
    const std::uint64_t m_rateBit;
    const std::int64_t m_queueNs;
    std::mt19937_64 m_random;
    std::int64_t m_linkFreeNs;
    std::int64_t m_lastDueNs;
};

#endif
