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
// that queue longer than its limit is dropped, as a full router queue does.
//
// Loss comes before the queue, like a lossy radio hop in front of the bottleneck:
// each frame is lost at random with the set chance, independently of the others,
// and a lost frame never reaches the queue nor takes any link time. Losses are drawn
// from a generator of their own, so that a run with loss keeps the jitter draws of
// the same seed without it, and a seed repeats the losses too. Times are
// nanoseconds on one monotonic clock.
class LinkSchedule
{
public:
    // What became of a frame offered to the link.
    struct Admission
    {
        // When the frame comes out of the far end; nothing when it does not.
        std::optional<std::int64_t> dueNs;
        // Without a due time: lost on the way rather than dropped by the queue.
        bool lost = false;
    };

    // lossPercent from 0 to 100.
    LinkSchedule(std::int64_t delayNs, std::int64_t jitterNs, std::uint64_t rateBit, std::int64_t queueNs,
                 std::uint64_t seed, double lossPercent = 0.0);

    // Calls come in order of arrival.
    Admission admit(std::int64_t arrivalNs, std::size_t bytes);

    std::int64_t serialisationNs(std::size_t bytes) const;

private:
    bool lose();
    std::int64_t travelNs();

    const std::int64_t m_delayNs;
    const std::int64_t m_jitterNs;
    const std::uint64_t m_rateBit;
    const std::int64_t m_queueNs;
    const double m_lossChance;
    std::mt19937_64 m_random;
    std::mt19937_64 m_lossRandom;
    std::int64_t m_linkFreeNs;
    std::int64_t m_lastDueNs;
};

#endif
