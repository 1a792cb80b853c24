#include "linkschedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
    EXPECT_EQ(link.admit(t, 1000).dueNs, t + 11 * ms);
    EXPECT_EQ(link.admit(t, 1000).dueNs, t + 12 * ms);
    EXPECT_EQ(link.admit(t + 500 * us, 500).dueNs, t + 12500 * us);
    // The link is idle again by now: no wait, only its own serialisation.
    EXPECT_EQ(link.admit(t + 50 * ms, 1500).dueNs, t + 50 * ms + 1500 * us + 10 * ms);
}

TEST(LinkSchedule, WithoutARateABurstArrivesTogether)
{
    LinkSchedule link(10 * ms, 0, 0, 0, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(link.admit(7 * ms, 65536).dueNs, 17 * ms);
}

TEST(LinkSchedule, AFrameThatWouldWaitLongerThanTheQueueAllowsIsDroppedAndTakesNoLinkTime)
{
    LinkSchedule link(10 * ms, 0, oneBytePerUs, 2 * ms, 1);
    const std::int64_t t = 1000 * ms;
    EXPECT_TRUE(link.admit(t, 1000).dueNs);  // starts at once
    EXPECT_TRUE(link.admit(t, 1000).dueNs);  // waits 1 ms
    EXPECT_TRUE(link.admit(t, 1000).dueNs);  // waits exactly the limit
    EXPECT_FALSE(link.admit(t, 1000).dueNs); // would wait 3 ms
    EXPECT_FALSE(link.admit(t + 999 * us, 10).dueNs);
    // Dropped frames never held the link: it is free 3 ms after the burst began.
    EXPECT_EQ(link.admit(t + 3 * ms, 1000).dueNs, t + 3 * ms + 1 * ms + 10 * ms);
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
            const std::optional<std::int64_t> due = link.admit(arrival, 60).dueNs;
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

TEST(LinkSchedule, TheSameSeedGivesTheSameJitterAndLosses)
{
    LinkSchedule first(20 * ms, 10 * ms, 0, 0, 7, 30.0);
    LinkSchedule second(20 * ms, 10 * ms, 0, 0, 7, 30.0);
    LinkSchedule other(20 * ms, 10 * ms, 0, 0, 8, 30.0);
    bool jitterDiffers = false;
    bool lossDiffers = false;
    for (int i = 0; i < 100; ++i) {
        const std::int64_t arrival = i * 100 * ms;
        const LinkSchedule::Admission a = first.admit(arrival, 100);
        const LinkSchedule::Admission b = second.admit(arrival, 100);
        const LinkSchedule::Admission c = other.admit(arrival, 100);
        EXPECT_EQ(a.dueNs, b.dueNs);
        EXPECT_EQ(a.lost, b.lost);
        lossDiffers = lossDiffers || a.lost != c.lost;
        jitterDiffers = jitterDiffers || (a.dueNs && c.dueNs && a.dueNs != c.dueNs);
    }
    EXPECT_TRUE(jitterDiffers);
    EXPECT_TRUE(lossDiffers);
}

TEST(LinkSchedule, AddingLossToARunLeavesItsJitterAsItWas)
{
    // Frames far apart, each with its own jitter: the n-th frame that gets through
    // takes the n-th travel time of the same seed without loss.
    LinkSchedule lossless(20 * ms, 10 * ms, 0, 0, 5);
    LinkSchedule lossy(20 * ms, 10 * ms, 0, 0, 5, 40.0);
    std::vector<std::int64_t> expected;
    std::vector<std::int64_t> travels;
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t arrival = i * 100 * ms;
        expected.push_back(*lossless.admit(arrival, 100).dueNs - arrival);
        const std::optional<std::int64_t> due = lossy.admit(arrival, 100).dueNs;
        if (due)
            travels.push_back(*due - arrival);
    }
    ASSERT_LT(travels.size(), 700u);
    expected.resize(travels.size());
    EXPECT_EQ(travels, expected);
}

TEST(LinkSchedule, EachFrameIsLostOnItsOwnWithTheSetChance)
{
    constexpr int frames = 20000;
    for (const double percent : {0.0, 0.5, 10.0, 50.0, 100.0}) {
        SCOPED_TRACE(percent);
        LinkSchedule link(10 * ms, 0, oneBytePerUs, 0, 3, percent);
        int lost = 0;
        int afterALoss = 0;
        int lostAfterALoss = 0;
        bool previousLost = false;
        for (int i = 0; i < frames; ++i) {
            // 1 ms apart, 100 us on the link: no frame ever waits for another.
            const LinkSchedule::Admission admission = link.admit(i * ms, 100);
            ASSERT_NE(admission.lost, admission.dueNs.has_value());
            lost += admission.lost;
            afterALoss += previousLost;
            lostAfterALoss += previousLost && admission.lost;
            previousLost = admission.lost;
        }
        // Five standard deviations of the binomial count: exact at 0 % and 100 %.
        const double p = percent / 100.0;
        EXPECT_NEAR(lost, frames * p, 5.0 * std::sqrt(frames * p * (1.0 - p)));
        // Independent: a loss makes the next one no likelier (no bursts).
        EXPECT_NEAR(lostAfterALoss, afterALoss * p, 5.0 * std::sqrt(afterALoss * p * (1.0 - p)));
    }
}

TEST(LinkSchedule, ALostFrameTakesNoLinkTimeNorRoomInTheQueue)
{
    // A burst of 1000-byte frames (1 ms each) into a queue of 3.5 ms: four frames get
    // through, one after another on the link however many of the burst were lost
    // between them, and the frames that then find the queue full are dropped, not
    // lost, while losses go on as before.
    LinkSchedule link(10 * ms, 0, oneBytePerUs, 3500 * us, 11, 50.0);
    const std::int64_t t = 1000 * ms;
    std::vector<std::int64_t> dues;
    int lostBeforeFull = 0;
    int lostAfterFull = 0;
    int dropped = 0;
    for (int i = 0; i < 40; ++i) {
        const LinkSchedule::Admission admission = link.admit(t, 1000);
        if (admission.dueNs)
            dues.push_back(*admission.dueNs);
        else if (!admission.lost)
            ++dropped;
        else if (dues.size() < 4)
            ++lostBeforeFull;
        else
            ++lostAfterFull;
    }
    EXPECT_EQ(dues, (std::vector<std::int64_t>{t + 11 * ms, t + 12 * ms, t + 13 * ms, t + 14 * ms}));
    // The seed gives losses on both sides of the point where the queue filled.
    ASSERT_GT(lostBeforeFull, 0);
    ASSERT_GT(lostAfterFull, 0);
    EXPECT_EQ(lostBeforeFull + lostAfterFull + dropped + 4, 40);
    EXPECT_GT(dropped, 10);
}
