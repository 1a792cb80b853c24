#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fastfir64f.h"
#include "messagecatcher.h"
#include "noise.h"
#include "partitionedfir64f.h"
#include "vecfft.h"

namespace {

// Feeds x in calls of random lengths from 1 to longest.
void feed(PartitionedFir64f& f, std::vector<Complex64f>& x, int longest, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(1, longest);
    for (int done = 0; done < int(x.size());) {
        const int n = std::min(len(rng), int(x.size()) - done);
        ASSERT_TRUE(f.process(x.data() + done, n));
        done += n;
    }
}

} // namespace

// The partitioned filter computes exactly what the one-transform filter computes,
// `partition` samples later, however its input is cut.
TEST(PartitionedFir, SameOutputAsTheFastFirOnePartitionLater)
{
    // Many transform sizes: plans made at once (measuring them would take seconds).
    vec::setFftPlanning(vec::FftPlanning::Estimate);
    struct Case {
        int taps, partition, longest;
        double low, high;
    };
    for (const Case& c : {Case{1400, 64, 60, 300.0 / 48000, 2700.0 / 48000}, Case{500, 64, 960, -0.05, 0.02},
             Case{255, 8, 3, -0.25, 0.25}, Case{1, 16, 40, -0.5, 0.5}, Case{130, 128, 1000, 0.1, -0.1},
             Case{1400, 200, 60, 2700.0 / 48000, 300.0 / 48000}, Case{500, 60, 700, 0.01, 0.3}}) {
        SCOPED_TRACE(c.taps);
        FastFir64f reference;
        reference.setTaps(c.taps);
        reference.setBandwidth(c.low, c.high);
        PartitionedFir64f f;
        f.setPartition(c.partition);
        f.setTaps(c.taps);
        f.setBandwidth(c.low, c.high);
        EXPECT_EQ(f.latency(), c.partition);

        const int n = 6000;
        std::vector<Complex64f> x = noise(n, 3), y = x;
        reference.process(x.data(), n);
        feed(f, y, c.longest, 9);
        for (int i = 0; i < c.partition; ++i)
            ASSERT_EQ(y[size_t(i)].re, 0.0);
        for (int i = c.partition; i < n; ++i) {
            ASSERT_NEAR(y[size_t(i)].re, x[size_t(i - c.partition)].re, 1e-12) << i;
            ASSERT_NEAR(y[size_t(i)].im, x[size_t(i - c.partition)].im, 1e-12) << i;
        }
    }
}

TEST(PartitionedFir, SettingsPartitionsAndBadCalls)
{
    vec::setFftPlanning(vec::FftPlanning::Estimate);
    MessageCatcher log;
    PartitionedFir64f f;
    std::vector<Complex64f> x = noise(300, 1);
    ASSERT_TRUE(f.process(x.data(), 300)); // never configured: silence
    for (const auto& v : x)
        ASSERT_EQ(v.re, 0.0);

    // Multiples of four whose transform has no prime factor above 5.
    for (auto [asked, used] : {std::pair{97, 100}, {3, 8}, {64, 64}, {200, 200}, {201, 216}, {100000, 4096}}) {
        f.setPartition(asked);
        EXPECT_EQ(f.partition(), used) << asked;
    }

    f.setPartition(64);
    f.setTaps(255);
    f.setBandwidth(0.7, -0.9);
    EXPECT_EQ(f.high(), -0.5);
    EXPECT_EQ(f.design().taps(), 255);
    EXPECT_FALSE(f.process(nullptr, 10));
    EXPECT_TRUE(warnsWith(log.last(), "bool PartitionedFir64f::process(Complex64f*, int)", " Incorrect input parameters"))
        << log.last().toStdString();
    EXPECT_FALSE(f.process(x.data(), 0));

    // clear() drops what was gathered and stored: an impulse comes out as if the filter were new.
    std::vector<Complex64f> a = noise(500, 2);
    f.process(a.data(), 500);
    f.clear();
    PartitionedFir64f fresh;
    fresh.setTaps(255);
    fresh.setBandwidth(0.7, -0.9);
    std::vector<Complex64f> p(700), q(700);
    p[0] = q[0] = {1, 0};
    f.process(p.data(), 700);
    fresh.process(q.data(), 700);
    for (int i = 0; i < 700; ++i)
        ASSERT_EQ(p[size_t(i)].re, q[size_t(i)].re) << i;
}
