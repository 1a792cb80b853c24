#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "el_agc64f.h"

namespace {

// 997 Hz: no sample phase repeats within a second, so the target never sits exactly
// on the gain for long (an exact tie neither falls nor restarts the hang).
std::vector<Complex> tone(double amplitude, int n, double freq = 997.0 / 48000, int start = 0)
{
    std::vector<Complex> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        x[k] = {amplitude * std::cos(2 * M_PI * freq * (k + start)), amplitude * std::sin(2 * M_PI * freq * (k + start))};
    return x;
}

double peak(const std::vector<Complex>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    double p = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        p = std::max({p, std::fabs(x[i].re), std::fabs(x[i].im)});
    return p;
}

// The AGC as the client channel sets it up, in one of its enabled modes.
void channelSetup(El_Agc64f& agc, unsigned int decayAndHang)
{
    agc.setSampleRate(48000);
    agc.setMinGain(-40);
    agc.setMaxGain(120);
    agc.setFixedGain(120);
    agc.setEnable(true);
    agc.setDecay(decayAndHang);
    agc.setHangTime(decayAndHang);
    agc.setAttack(2);
}

} // namespace

TEST(Agc, AttackGivesLookAheadAndLineLength)
{
    struct { double attack, stored; quint32 d, line; } table[] = {
        {2, 2, 1920, 2048}, {0.1, 0.1, 96, 128}, {5, 5, 4800, 8192}, {10, 5, 4800, 8192}, {0.01, 0.1, 96, 128},
    };
    for (const auto& row : table) {
        El_Agc64f agc;
        agc.setSampleRate(48000);
        agc.setAttack(row.attack);
        EXPECT_EQ(agc.attack(), row.stored) << row.attack;
        EXPECT_EQ(agc.lookAhead(), row.d) << row.attack;
        EXPECT_EQ(agc.lineLength(), row.line) << row.attack;
    }
}

TEST(Agc, SettersClampAndRefuseNonFinite)
{
    El_Agc64f agc;
    agc.setMinGain(-70);
    EXPECT_EQ(agc.minGain(), -60);
    agc.setMinGain(-20);
    agc.setMinGain(10); // maximum gain is 0 dB
    EXPECT_EQ(agc.minGain(), -1);
    agc.setMaxGain(200);
    EXPECT_EQ(agc.maxGain(), 120);
    agc.setMinGain(-40);
    agc.setMaxGain(-50);
    EXPECT_EQ(agc.maxGain(), -39);
    agc.setFixedGain(500);
    EXPECT_EQ(agc.fixedGain(), 120);
    agc.setHangTime(5);
    EXPECT_EQ(agc.hangTime(), 10u);
    agc.setHangTime(5000);
    EXPECT_EQ(agc.hangTime(), 3000u);
    agc.setDecay(1);
    EXPECT_EQ(agc.decay(), 10);

    const double bad[] = {std::nan(""), INFINITY, -INFINITY};
    for (double v : bad) {
        agc.setMinGain(v);
        agc.setMaxGain(v);
        agc.setFixedGain(v);
        agc.setAttack(v);
        agc.setDecay(v);
        agc.setSampleRate(v);
    }
    agc.setSampleRate(0);
    agc.setSampleRate(-48000);
    EXPECT_EQ(agc.minGain(), -40);
    EXPECT_EQ(agc.maxGain(), -39);
    EXPECT_EQ(agc.fixedGain(), 120);
    EXPECT_EQ(agc.attack(), 1);
    EXPECT_EQ(agc.decay(), 10);
    EXPECT_EQ(agc.sampleRate(), 48000);
}

TEST(Agc, HangLimitCountsLookAhead)
{
    El_Agc64f agc;
    agc.setAttack(2);
    agc.setHangTime(800);
    EXPECT_EQ(agc.hangLimit(), 40320u);
    agc.setHangTime(100);
    EXPECT_EQ(agc.hangLimit(), 6720u);
}

// setAttack places the write index with the look-ahead in force before the call;
// setSampleRate with the new one.
TEST(Agc, DelayFollowsTheOrderOfTheSetters)
{
    El_Agc64f agc;
    EXPECT_EQ(agc.delay(), 959u);
    agc.setSampleRate(48000);
    agc.setAttack(2);
    EXPECT_EQ(agc.delay(), 959u) << "the channel's AGC after construction";
    EXPECT_EQ(agc.lineLength(), 2048u);
    agc.setAttack(2);
    EXPECT_EQ(agc.delay(), 1919u);
    agc.setAttack(1);
    agc.setSampleRate(48000);
    EXPECT_EQ(agc.delay(), 959u);
}

TEST(Agc, FreshInstanceHoldsPeaksAtOne)
{
    El_Agc64f agc;
    std::vector<Complex> x(3000, Complex{2.0, 0.0});
    agc.process(x.data(), 1000);
    agc.process(x.data() + 1000, 2000);
    for (int i = 0; i < 959; ++i)
        ASSERT_EQ(x[i].re, 0.0) << i;
    for (int i = 959; i < 3000; ++i)
        ASSERT_NEAR(x[i].re, 1.0, 1e-15) << i;
    EXPECT_NEAR(agc.gain(), 0.5, 1e-15);
}

TEST(Agc, DisabledAppliesSmoothedFixedGainWithoutDelay)
{
    El_Agc64f agc;
    agc.setFixedGain(20);
    agc.setEnable(false);
    std::vector<Complex> x(48000, Complex{0.01, -0.02});
    agc.process(x.data(), 48000);
    const double c = std::exp(-20.0 / 48000);
    EXPECT_NEAR(x[0].re, 0.01 * (1 + (1 - c) * 9), 1e-15);
    EXPECT_NEAR(x[0].im, -0.02 * (1 + (1 - c) * 9), 1e-15);
    EXPECT_NEAR(x[47999].re, 0.1, 1e-9) << "after 20 time constants the gain is 20 dB";
    EXPECT_NEAR(agc.gain(), 1.0, 0.0) << "the enabled path's gain is left alone";
}

// Re-enabling continues from what the look-ahead held; clear() zeroes it.
TEST(Agc, EnableKeepsLookAheadAndClearZeroesIt)
{
    El_Agc64f agc;
    std::vector<Complex> x(2000, Complex{0.5, 0});
    agc.process(x.data(), 2000);
    agc.setEnable(false);
    agc.setEnable(true);
    std::vector<Complex> y(10, Complex{0.5, 0});
    agc.process(y.data(), 10);
    EXPECT_GT(y[0].re, 0.4);
    agc.clear();
    agc.process(y.data(), 10);
    EXPECT_EQ(y[0].re, 0.0);
}

// A +20 dB step never pushes output peaks above 1 (the look-ahead lowers the gain
// before the step leaves the delay line); after a -20 dB step the gain holds for the
// hang time and then recovers with the decay. The loud part swells by 2 % so that its
// peaks keep lowering the gain up to the step down (the hang counts from the last
// fall). A new record peak is seen only twice, entering and leaving, so it may come
// out above 1 by the square of the attack factor times its excess: a few 1e-6 here.
TEST(Agc, StepResponsesOfEachMode)
{
    const unsigned int modes[] = {800, 400, 200, 100};
    for (unsigned int ms : modes) {
        SCOPED_TRACE(ms);
        El_Agc64f agc;
        channelSetup(agc, ms);
        const int second = 48000;
        std::vector<Complex> quiet = tone(0.01, 2 * second);
        agc.process(quiet.data(), unsigned(quiet.size()));
        std::vector<Complex> loud = tone(0.1, second, 997.0 / 48000, 2 * second);
        for (int k = 0; k < second; ++k) {
            loud[k].re *= 1 + 0.02 * k / second;
            loud[k].im *= 1 + 0.02 * k / second;
        }
        agc.process(loud.data(), unsigned(loud.size()));
        EXPECT_LE(peak(loud), 1.0 + 1e-5);
        EXPECT_GT(peak(loud, second / 2), 0.99);

        std::vector<Complex> down = tone(0.01, 2 * second + 48 * int(ms) * 5, 997.0 / 48000, 3 * second);
        agc.process(down.data(), unsigned(down.size()));
        const size_t d = agc.delay();
        const size_t hang = size_t(48 * ms);
        EXPECT_LT(peak(down, d + 10, d + hang - 10), 0.11) << "held during the hang time";
        const size_t recovered = d + hang + size_t(48 * ms * 3) + 2000;
        EXPECT_GT(peak(down, recovered, recovered + 960), std::pow(10, -1 / 20.0))
            << "within 1 dB after the hang and three decay times";
    }
}

TEST(Agc, OffModeIsFixedGainAndAtMostAsLoud)
{
    El_Agc64f agc;
    channelSetup(agc, 800);
    agc.setFixedGain(6);
    agc.setEnable(false);
    std::vector<Complex> x = tone(0.1, 48000);
    agc.process(x.data(), 48000);
    EXPECT_NEAR(peak(x, 24000), 0.1 * std::pow(10, 6 / 20.0), 1e-6);
}

TEST(Agc, NonFiniteSamplesLeaveNoTrace)
{
    El_Agc64f agc;
    std::vector<Complex> x(3000, Complex{0.5, 0.5});
    x[100] = {std::nan(""), 0};
    x[200] = {0, INFINITY};
    x[300] = {-INFINITY, std::nan("")};
    agc.process(x.data(), 3000);
    std::vector<Complex> y(3000, Complex{0.5, 0.5});
    agc.process(y.data(), 3000);
    for (const auto& v : y)
        ASSERT_TRUE(std::isfinite(v.re) && std::isfinite(v.im));
    EXPECT_TRUE(std::isfinite(agc.gain()));
    EXPECT_NEAR(y[2999].re, 0.5, 1e-12) << "maximum gain 0 dB";
}
