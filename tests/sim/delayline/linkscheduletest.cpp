#include "linkschedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::int64_t ms = 1000000;
constexpr std::int64_t us = 1000;
// 8 Mbit/s: one byte a microsecond, so 1000-byte frames take 1 ms each.
constexpr std::uint64_t oneBytePerUs = 8000000;

} // namespace

TEST(LinkSchedule, FramesOfABurstLeaveOneSerialisationTimeApartAfterTheDelay)
{
    LinkSchedule link(10 * ms, 0, oneBytePerUs, 1000 * ms, 1);
    const std::int64_t t = 5000 * ms;
    EXPECT_EQ(link.admit(t, 1000), t + 11 * ms);
    EXPECT_EQ(link.admit(t, 1000), t + 12 * ms);
    EXPECT_EQ(link.admit(t + 500 * us, 500), t + 12500 * us);
    // The link is idle again by now: no wait, only its own serialisation.
    EXPECT_EQ(link.admit(t + 50 * ms, 1500), t + 50 * ms + 1500 * us + 10 * ms);
}

TEST(LinkSchedule, WithoutARateABurstArrivesTogether)
{
    LinkSchedule link(10 * ms, 0, 0, 0, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(link.admit(7 * ms, 65536), 17 * ms);
}

TEST(LinkSchedule, AFrameThatWouldWaitLongerThanTheQueueAllowsIsDroppedAndTakesNoLinkTime)
{
    LinkSchedule link(10 * ms, 0, oneBytePerUs, 2 * ms, 1);
    const std::int64_t t = 1000 * ms;
    EXPECT_TRUE(link.admit(t, 1000));  // starts at once
    EXPECT_TRUE(link.admit(t, 1000));  // waits 1 ms
    EXPECT_TRUE(link.admit(t, 1000));  // waits exactly the limit
    EXPECT_FALSE(link.admit(t, 1000)); // would wait 3 ms
    EXPECT_FALSE(link.admit(t + 999 * us, 10));
    // Dropped frames never held the link: it is free 3 ms after the burst began.
    EXPECT_EQ(link.admit(t + 3 * ms, 1000), t + 3 * ms + 1 * ms + 10 * ms);
}

TEST(LinkSchedule, JitterStaysWithinItsBoundsAndNeverReordersFrames)
{
    const std::int64_t delay = 50 * ms;
    const std::int64_t jitter = 5 * ms;
    struct Case
    {
        const char* name;
        std::int64_t spacing;
        std::uint64_t rate;
    };
    // Spacing far below the jitter is where order matters; far above it each frame
    // shows its own jitter.
    const Case cases[] = {{"dense", 100 * us, 0}, {"sparse", 20 * ms, 0}, {"rate", 100 * us, oneBytePerUs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkSchedule link(delay, jitter, c.rate, 1000 * ms, 42);
        std::int64_t previous = 0;
        std::int64_t shortest = INT64_MAX;
        std::int64_t longest = 0;
        for (int i = 0; i < 5000; ++i) {
            const std::int64_t arrival = 1000 * ms + i * c.spacing;
            const std::optional<std::int64_t> due = link.admit(arrival, 60);
            ASSERT_TRUE(due);
            const std::int64_t serialisation = link.serialisationNs(60);
            ASSERT_GE(*due, previous);
            ASSERT_GE(*due - arrival, delay - jitter + serialisation);
            ASSERT_LE(*due - arrival, delay + jitter + serialisation);
            previous = *due;
            shortest = std::min(shortest, *due - arrival);
            longest = std::max(longest, *due - arrival);
        }
        EXPECT_GT(longest, delay + jitter * 9 / 10);
        if (c.spacing > 2 * jitter) {
            EXPECT_LT(shortest, delay - jitter * 9 / 10);
        }
    }
}

TEST(LinkSchedule, TheSameSeedGivesTheSameJitter)
{
    LinkSchedule first(20 * ms, 10 * ms, 0, 0, 7);
    LinkSchedule second(20 * ms, 10 * ms, 0, 0, 7);
    LinkSchedule other(20 * ms, 10 * ms, 0, 0, 8);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const std::int64_t arrival = i * 100 * ms;
        const auto due = first.admit(arrival, 100);
        EXPECT_EQ(due, second.admit(arrival, 100));
        differs = differs || due != other.admit(arrival, 100);
    }
    EXPECT_TRUE(differs);
}
