#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "anf64f.h"
#include "nb64f.h"
#include "noise.h"

namespace {

std::vector<Complex64f> steady(int n)
{
    std::vector<Complex64f> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        x[k] = {std::cos(0.1 * k), std::sin(0.1 * k)};
    return x;
}

bool isZero(const Complex64f& v)
{
    return v.re == 0.0 && v.im == 0.0;
}

double power(const std::vector<Complex64f>& x, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to; ++i)
        s += x[i].re * x[i].re + x[i].im * x[i].im;
    return s / double(to - from);
}

} // namespace

TEST(NoiseBlanker, SteadySignalIsDelayedByTwo)
{
    Nb64f nb;
    std::vector<Complex64f> x = steady(100), in = x;
    EXPECT_TRUE(nb.process(x.data(), 100));
    EXPECT_EQ(x[5].re, in[5].re) << "disabled: untouched";
    nb.setEnable(true);
    ASSERT_TRUE(nb.process(x.data(), 30));
    ASSERT_TRUE(nb.process(x.data() + 30, 70));
    EXPECT_TRUE(isZero(x[0]) && isZero(x[1]));
    for (int i = 2; i < 100; ++i) {
        ASSERT_EQ(x[i].re, in[i - 2].re) << i;
        ASSERT_EQ(x[i].im, in[i - 2].im) << i;
    }
}

// One impulse of 10 zeroes the output at its arrival and the next 6 outputs: the
// inputs from two before to four after it. Another impulse inside that window does
// not restart the count.
TEST(NoiseBlanker, ImpulseBlanksSevenOutputs)
{
    struct { std::vector<int> impulses; } table[] = {{{500}}, {{500, 503}}, {{500, 506}}};
    for (const auto& row : table) {
        Nb64f nb;
        nb.setEnable(true);
        std::vector<Complex64f> x = steady(600);
        for (int i : row.impulses)
            x[i] = {10.0, 0.0};
        const std::vector<Complex64f> in = x;
        nb.process(x.data(), 600);
        for (int i = 2; i < 600; ++i) {
            const bool blank = i >= 500 && i <= 506;
            if (blank)
                ASSERT_TRUE(isZero(x[i])) << i;
            else
                ASSERT_EQ(x[i].re, in[i - 2].re) << i;
        }
        EXPECT_EQ(x[507].re, in[505].re) << "the input five after the impulse comes next";
    }
}

TEST(NoiseBlanker, TriggersOnlyAboveThresholdTimesMean)
{
    // First sample after init: mean' = 0.999 + 0.001 m; find m with m == 2.65 mean'
    // exactly in double, if the arithmetic allows it, else the largest m below.
    double m = 2.64735 / 0.99735;
    auto limit = [](double v) { return (0.999 * 1.0 + 0.001 * v) * 2.65; };
    while (m > limit(m))
        m = std::nextafter(m, 0.0);
    while (std::nextafter(m, 10.0) <= limit(std::nextafter(m, 10.0)))
        m = std::nextafter(m, 10.0);
    ASSERT_LE(m, limit(m));
    const double above = std::nextafter(m, 10.0);
    ASSERT_GT(above, limit(above));

    for (double v : {m, above}) {
        Nb64f nb;
        nb.setEnable(true);
        std::vector<Complex64f> x(3, Complex64f{0.0, 0.0});
        x[0] = {v, 0.0};
        nb.process(x.data(), 3);
        // Not triggered: the impulse comes out two samples later.
        EXPECT_EQ(x[2].re, v == m ? v : 0.0) << v;
    }
}

TEST(NoiseBlanker, OnlyAChangeResets)
{
    Nb64f nb;
    nb.setEnable(true);
    std::vector<Complex64f> x(10, Complex64f{0.5, 0.0});
    x[9] = {0.25, 0.0};
    nb.process(x.data(), 10);
    const double mean = nb.mean();
    nb.setEnable(true); // unchanged: delay line and mean stay
    EXPECT_EQ(nb.mean(), mean);
    std::vector<Complex64f> y(2);
    nb.process(y.data(), 2);
    EXPECT_EQ(y[0].re, 0.5);
    EXPECT_EQ(y[1].re, 0.25);
    nb.setEnable(false);
    nb.setEnable(true); // reset: mean 1 and zeros again
    EXPECT_EQ(nb.mean(), 1.0);
    y.assign(2, Complex64f{0.5, 0.0});
    nb.process(y.data(), 2);
    EXPECT_TRUE(isZero(y[0]) && isZero(y[1]));
}

TEST(NoiseBlanker, NonFiniteSampleCountsAsSilence)
{
    Nb64f nb;
    nb.setEnable(true);
    std::vector<Complex64f> x = steady(40);
    x[10] = {std::nan(""), 0};
    x[20] = {0, std::numeric_limits<double>::infinity()};
    x[30] = {1e300, 1e300}; // finite, only its square overflows: a real impulse
    nb.process(x.data(), 40);
    EXPECT_TRUE(std::isfinite(nb.mean()));
    EXPECT_TRUE(isZero(x[12]));
    EXPECT_TRUE(isZero(x[22]));
    EXPECT_TRUE(isZero(x[30]) && isZero(x[36])) << "the overflowing sample still blanks";
    for (const auto& v : x)
        ASSERT_TRUE(std::isfinite(v.re) && std::isfinite(v.im));
}

// A switch requested from another thread lands between blocks: every block is either
// untouched (off for the whole block) or delayed by two (on for the whole block).
TEST(NoiseBlanker, RequestedSwitchAppliesBetweenBlocks)
{
    Nb64f nb;
    nb.requestEnable(true);
    EXPECT_FALSE(nb.enable()) << "nothing applied before the next block";
    std::vector<Complex64f> x = steady(64);
    nb.process(x.data(), 64);
    EXPECT_TRUE(nb.enable());
    EXPECT_TRUE(isZero(x[0]));

    std::atomic<bool> stop {false};
    std::thread toggler([&] {
        bool on = false;
        while (!stop) {
            nb.requestEnable(on);
            on = !on;
        }
    });
    const std::vector<Complex64f> in = steady(64);
    int on = 0, off = 0;
    // On a loaded machine the toggling thread may not get to run for a while: go on
    // until both states have been seen (within a few seconds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int block = 0; block < 20000 || ((on == 0 || off == 0) && std::chrono::steady_clock::now() < deadline);
         ++block) {
        std::vector<Complex64f> y = in;
        nb.process(y.data(), 64);
        if (y[10].re == in[10].re && y[10].im == in[10].im) {
            ++off;
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(y[i].re, in[i].re) << block << " " << i;
        } else {
            ++on;
            for (int i = 2; i < 64; ++i)
                ASSERT_EQ(y[i].re, in[i - 2].re) << block << " " << i;
        }
    }
    stop = true;
    toggler.join();
    EXPECT_GT(on, 0);
    EXPECT_GT(off, 0);

    // Copies (the engine keeps a vector of blankers) carry a pending request.
    Nb64f a;
    a.requestEnable(true);
    Nb64f b(a);
    Complex64f s{1, 0};
    b.process(&s, 1);
    EXPECT_TRUE(b.enable());
}

// With an empty history the prediction is zero: the first 46 outputs are the inputs.
TEST(Notch, FirstOutputsPassWhileTheHistoryIsEmpty)
{
    Anf64f anf;
    std::vector<Complex64f> x = noise(200, 3), in = x;
    anf.process(x.data(), 200);
    EXPECT_EQ(x[7].re, in[7].re) << "disabled: untouched";
    anf.setEnable(true);
    EXPECT_TRUE(anf.enable());
    anf.process(x.data(), 20);
    anf.process(x.data() + 20, 180);
    for (int i = 0; i < 46; ++i)
        ASSERT_EQ(x[i].re, in[i].re) << i;
    EXPECT_NE(x[46].re, in[46].re);
    EXPECT_EQ(anf.writePosition(), (1024 - 200 % 1024) % 1024);
}

TEST(Notch, RemovesAToneAndPassesNoise)
{
    Anf64f anf;
    anf.setEnable(true);
    std::vector<Complex64f> x = steady(48000);
    anf.process(x.data(), 48000);
    EXPECT_LT(power(x, 46000, 48000), 1e-4) << "-40 dB";

    Anf64f white;
    white.setEnable(true);
    std::vector<Complex64f> n = noise(48000, 9), in = n;
    white.process(n.data(), 48000);
    EXPECT_NEAR(10 * std::log10(power(n, 4800, 48000) / power(in, 4800, 48000)), 0.0, 0.5);
}

// A change of the flag clears history and weights; the write position stays.
TEST(Notch, EnableChangeClears)
{
    Anf64f anf;
    anf.setEnable(true);
    std::vector<Complex64f> x = steady(3000);
    anf.process(x.data(), 3000);
    const int position = anf.writePosition();
    anf.setEnable(true);
    EXPECT_NE(anf.weights()[0].re, 0.0) << "unchanged: nothing cleared";
    anf.setEnable(false);
    anf.setEnable(true);
    EXPECT_EQ(anf.weights()[0].re, 0.0);
    EXPECT_EQ(anf.writePosition(), position);
    std::vector<Complex64f> y = steady(46), in = y;
    anf.process(y.data(), 46);
    for (int i = 0; i < 46; ++i)
        ASSERT_EQ(y[i].re, in[i].re) << i;
}

TEST(Notch, NonFiniteOrOverflowingInputLeavesFiniteWeights)
{
    Anf64f anf;
    anf.setEnable(true);
    std::vector<Complex64f> x = noise(500, 4);
    x[100] = {std::nan(""), 0};
    x[200] = {std::numeric_limits<double>::infinity(), 0};
    for (int i = 300; i < 400; ++i)
        x[i] = {1e200, -1e200};
    anf.process(x.data(), 500);
    for (int k = 0; k < Anf64f::Taps; ++k)
        ASSERT_TRUE(std::isfinite(anf.weights()[k].re) && std::isfinite(anf.weights()[k].im)) << k;
    std::vector<Complex64f> y = noise(2000, 5);
    anf.process(y.data(), 2000);
    for (const auto& v : y)
        ASSERT_TRUE(std::isfinite(v.re) && std::isfinite(v.im));
}
