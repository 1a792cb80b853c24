/*
 * Unit tests for four small processors that work in place on Complex64f blocks: a heterodyne
 * frequency shifter, a power meter, a limiter and a clipper. Each test builds a fresh object and
 * feeds it a block from the tone helper or a constant vector. It then checks both the block and
 * the state the object reports. The heterodyne and limiter tests also check state carried from one
 * process call to the next, and several tests catch warnings through MessageCatcher to see how bad
 * input is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "clipper.h"
#include "heterodyne64f.h"
#include "limiter.h"
#include "messagecatcher.h"
#include "meter64f.h"

namespace {

using cd = std::complex<double>;

// Returns n samples of a complex exponential at freq cycles per sample, so every sample has power
// magnitude squared; freq 0.25, for example, turns the phase a quarter turn per sample.
std::vector<Complex64f> tone(double freq, int n, double magnitude = 1.0)
{
    std::vector<Complex64f> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        x[k] = {magnitude * std::cos(2 * M_PI * freq * k), magnitude * std::sin(2 * M_PI * freq * k)};
    return x;
}

} // namespace

TEST(Heterodyne, ToneFrequencyFromTheShift)
{
    // Each row pairs a requested shift with what toneFrequency() must report afterwards: 0.25
    // reads 0.75 and -0.25 reads 0.25, while ±0.5, values beyond them and non-finite requests all
    // read 0.5.
    struct { double f, stored; } table[] = {
        {0.25, 0.75}, {-0.25, 0.25}, {0.5, 0.5}, {-0.7, 0.5}, {0.0, 0.0}, {-0.5, 0.5}, {0.9, 0.5},
        {std::nan(""), 0.5}, {INFINITY, 0.5}, {-INFINITY, 0.5},
    };
    for (const auto& row : table) {
        Heterodyne64f h;
        h.setOsc(row.f);
        EXPECT_EQ(h.toneFrequency(), row.stored) << row.f;
    }
}

// A tone at 0.3 shifted by 0.25 lands at 0.05, and the phase joins across calls and
// across frequency changes.
TEST(Heterodyne, ShiftsAndCarriesPhase)
{
    Heterodyne64f h;
    h.setOsc(0.25);
    // The shift subtracts the oscillator frequency: 0.3 - 0.25 = 0.05 cycles per sample, checked
    // sample by sample against a unit phasor at 0.05.
    std::vector<Complex64f> x = tone(0.3, 5000);
    ASSERT_TRUE(h.process(x.data(), 5000));
    for (int k = 0; k < 5000; ++k) {
        const cd expected = std::polar(1.0, 2 * M_PI * 0.05 * k);
        ASSERT_NEAR(std::abs(cd(x[k].re, x[k].im) - expected), 0.0, 1e-11) << k;
    }

    // One shifter gets a single call and the other gets blocks of 100, 100 and 19800 at the same
    // frequency; equal outputs show the phase is carried exactly across call boundaries.
    Heterodyne64f one, two;
    one.setOsc(0.1234);
    two.setOsc(0.1234);
    std::vector<Complex64f> a(20000, Complex64f{1, 0}), b = a;
    one.process(a.data(), 20000);
    two.process(b.data(), 100);
    two.process(b.data() + 100, 100);
    two.process(b.data() + 200, 19800);
    for (int k = 0; k < 20000; ++k)
        ASSERT_NEAR(std::abs(cd(a[k].re, a[k].im) - cd(b[k].re, b[k].im)), 0.0, 1e-12) << k;

    // New frequency: the tone continues from where the old one stopped.
    Heterodyne64f h2;
    h2.setOsc(-0.1);
    std::vector<Complex64f> c(101, Complex64f{1, 0});
    h2.process(c.data(), 100);
    h2.setOsc(-0.3);
    h2.process(c.data() + 100, 1);
    // With unit input each output is the oscillator phasor, and at sample 100 it still has the
    // phase built up by 100 steps of the old shift: 2π·0.1·100 = 20π, which remainder wraps to 0.
    EXPECT_NEAR(std::arg(cd(c[100].re, c[100].im)), std::remainder(2 * M_PI * 0.1 * 100, 2 * M_PI), 1e-12);
    // The stored phase is kept wrapped to [0, 2π).
    EXPECT_GE(h2.phase(), 0.0);
    EXPECT_LT(h2.phase(), 2 * M_PI);
}

TEST(Heterodyne, RefusesBadInputAndKeepsThePhase)
{
    MessageCatcher log;
    Heterodyne64f h;
    h.setOsc(0.2);
    std::vector<Complex64f> x(10, Complex64f{1, 0});
    // Ten processed samples give a non-zero phase, so an unchanged value after the refused calls
    // means something.
    h.process(x.data(), 10);
    const double phase = h.phase();
    EXPECT_FALSE(h.process(nullptr, 10));
    EXPECT_TRUE(warnsWith(log.last(), "bool Heterodyne64f::process(Complex64f*, int)", " Incorrect input parameters"))
        << log.last().toStdString();
    // A zero count is refused like a null pointer, and neither refused call advances the phase.
    EXPECT_FALSE(h.process(x.data(), 0));
    EXPECT_EQ(h.phase(), phase);
}

// The reading is the mean power per sample: the same steady signal reads the same
// whatever the block length.
TEST(Meter, ReadsMeanPowerIndependentOfBlockLength)
{
    // Every block length gives one smoothing step from the -140 floor: a unit tone has mean power
    // 1, which reads -30 dB, and the new reading is 0.03 of that plus 0.97 of the old one.
    for (int n : {1, 50, 1024, 16384, 40000}) {
        Meter64f m;
        std::vector<Complex64f> x = tone(0.01, n);
        m.process(x.data(), n);
        EXPECT_NEAR(m.dbm(), 0.03 * -30.0 + 0.97 * -140.0, 1e-9) << n;
    }
    for (int n : {10, 256, 3000}) {
        Meter64f m;
        std::vector<Complex64f> x = tone(0.01, n, 0.1);
        // A thousand blocks at magnitude 0.1 (power 0.01) converge to -30 + 10·log10(0.01) = -50
        // dB whatever the block length.
        for (int i = 0; i < 1000; ++i)
            m.process(x.data(), n);
        EXPECT_NEAR(m.dbm(), -50.0, 1e-6) << n;
    }
}

TEST(Meter, FloorSmoothingAndBadInput)
{
    MessageCatcher log;
    Meter64f m;
    EXPECT_EQ(m.dbm(), -140.0);
    std::vector<Complex64f> silence(100);
    m.process(silence.data(), 100);
    EXPECT_NEAR(m.dbm(), -140.0, 1e-9) << "silence reads the floor, not -430";
    // Blocks holding infinite or NaN samples leave the reading on the floor instead of making it
    // non-finite.
    std::vector<Complex64f> bad(4, Complex64f{std::numeric_limits<double>::infinity(), 0});
    m.process(bad.data(), 4);
    EXPECT_NEAR(m.dbm(), -140.0, 1e-9);
    bad[0].re = std::nan("");
    m.process(bad.data(), 4);
    EXPECT_NEAR(m.dbm(), -140.0, 1e-9);

    std::vector<Complex64f> loud(8, Complex64f{std::sqrt(1000.0), 0}); // mean power 1000: v = 0 dB
    m.process(loud.data(), 8);
    // One 0 dB block moves the reading from -140 to 0.03·0 + 0.97·(-140) = -135.8.
    EXPECT_NEAR(m.dbm(), 0.97 * -140.0, 1e-6);

    const double before = m.dbm();
    // process returns void, so the refused null pointer and the zero-length call are checked only
    // by the warning and the unchanged reading.
    m.process(nullptr, 8);
    EXPECT_TRUE(warnsWith(log.last(), "void Meter64f::process(Complex64f*, int)", " Incorrect input parameters"))
        << log.last().toStdString();
    m.process(loud.data(), 0);
    EXPECT_EQ(m.dbm(), before);
}

// Steady magnitude 2 after silence: the gain falls towards 1/2 with the attack
// coefficient; at magnitude 0.5 it then holds for hang + 1 samples before it rises
// with the decay coefficient.
TEST(Limiter, AttackHoldAndDecayTrajectory)
{
    Limiter lim;
    lim.setEnable(true);
    // Per-sample coefficients for rate 48000 with attack 1.0 and decay 20.0, the values this test
    // expects a new limiter to use.
    const double a = std::exp(-1000.0 / (48000 * 1.0));
    const double d = std::exp(-1000.0 / (48000 * 20.0));

    // The gain a long run of magnitude 2 settles at: the approximated 1/sqrt(4).
    double target = 0.0;
    {
        // A separate limiter run for 200000 samples supplies the settled gain, so the model below
        // can be checked to 1e-9 instead of against the ideal 0.5.
        Limiter settle;
        settle.setEnable(true);
        std::vector<Complex64f> x(200000, Complex64f{2, 0});
        settle.process(x.data(), 200000);
        target = settle.gain();
    }
    EXPECT_NEAR(target, 0.5, 0.005);

    std::vector<Complex64f> loud(2000, Complex64f{2, 0});
    lim.process(loud.data(), 2000);
    double g = 1.0;
    // Replays a one-pole attack from gain 1: each sample moves g the fraction 1 - a towards
    // target, and the output is 2·g.
    for (int i = 0; i < 2000; ++i) {
        g = g * a + target * (1 - a);
        ASSERT_NEAR(loud[i].re, 2 * g, 1e-9) << i;
    }

    const double held = lim.gain();
    std::vector<Complex64f> quiet(3000, Complex64f{0.5, 0});
    lim.process(quiet.data(), 3000);
    // Samples 0 to 960 keep the gain held at the end of the loud block; at 961 the decay starts,
    // moving the gain the fraction 1 - d towards 1.
    for (int i = 0; i < 961; ++i)
        ASSERT_DOUBLE_EQ(quiet[i].re, 0.5 * held) << "hold at sample " << i;
    EXPECT_NEAR(quiet[961].re, 0.5 * (held * d + 1.0 * (1 - d)), 1e-12);
    EXPECT_GT(quiet[2999].re, quiet[961].re);
    EXPECT_LE(lim.gain(), 1.0);
}

// Blocks at full gain whose samples all stay below magnitude 1 are left exactly as they
// are; one loud sample at the very end of a block is still limited.
TEST(Limiter, QuietBlocksPassUntouchedButOneLoudSampleCounts)
{
    Limiter lim;
    lim.setEnable(true);
    // Power 0.98 is below 1, so the block must come back bit for bit with the gain exactly 1.
    std::vector<Complex64f> x(64, Complex64f{0.7, -0.7}); // power 0.98
    lim.process(x.data(), 64);
    for (const Complex64f& v : x)
        ASSERT_EQ(v.re, 0.7);
    EXPECT_EQ(lim.gain(), 1.0);
    // Only the last sample of the next block is loud (power 1.44); it is limited within the same
    // call, and the sample before it is untouched.
    x.back() = Complex64f{1.2, 0.0};
    lim.process(x.data(), 64);
    EXPECT_LT(lim.gain(), 1.0);
    EXPECT_LT(x.back().re, 1.2);
    EXPECT_EQ(x[62].re, 0.7);
}

TEST(Limiter, SettersClampAndTheGainSurvivesBadSamples)
{
    Limiter lim;
    // Hang times clamp to 1..3000: 0 stores 1 and 5000 stores 3000.
    struct { unsigned in, stored; } hang[] = {{0, 1}, {5000, 3000}, {250, 250}};
    for (const auto& h : hang) {
        lim.setHangTime(h.in);
        EXPECT_EQ(lim.hangTime(), h.stored);
    }
    // Attack clamps to 0.01..100, and decay has a floor of 1.
    lim.setAttack(0.001);
    EXPECT_EQ(lim.attack(), 0.01);
    lim.setAttack(500);
    EXPECT_EQ(lim.attack(), 100.0);
    lim.setDecay(0.5);
    EXPECT_EQ(lim.decay(), 1.0);
    // NaN or infinite settings and a NaN or negative rate are ignored, so the earlier values and
    // the rate 48000 remain.
    lim.setDecay(std::nan(""));
    lim.setAttack(INFINITY);
    lim.setSampleRate(std::nan(""));
    lim.setSampleRate(-48000);
    EXPECT_EQ(lim.decay(), 1.0);
    EXPECT_EQ(lim.attack(), 100.0);
    EXPECT_EQ(lim.sampleRate(), 48000.0);

    // Disabled: nothing changes.
    std::vector<Complex64f> x(4, Complex64f{3, 3});
    lim.process(x.data(), 4);
    EXPECT_EQ(x[0].re, 3.0);

    lim.setEnable(true);
    lim.setAttack(1);
    // Infinite, NaN, loud and quiet samples in one block must leave the gain finite and inside [0,
    // 1].
    std::vector<Complex64f> y = {{INFINITY, 0}, {std::nan(""), 0}, {2, 0}, {0.1, 0}};
    lim.process(y.data(), unsigned(y.size()));
    EXPECT_TRUE(std::isfinite(lim.gain()));
    EXPECT_GE(lim.gain(), 0.0);
    EXPECT_LE(lim.gain(), 1.0);

    // A new rate sets the gain back to 1.
    std::vector<Complex64f> loud(500, Complex64f{4, 0});
    // 500 samples at magnitude 4 pull the gain below 0.5, so the reset to 1 on a rate change can
    // be seen.
    lim.process(loud.data(), 500);
    EXPECT_LT(lim.gain(), 0.5);
    lim.setSampleRate(96000);
    EXPECT_EQ(lim.gain(), 1.0);
}

TEST(Clipper, ClampsEachPartWhenEnabled)
{
    Clipper c;
    std::vector<Complex64f> x = {{1.5, -2.0}, {0.3, -0.4}, {-7, 1.0}};
    c.process(x.data(), 3);
    EXPECT_EQ(x[0].re, 1.5) << "disabled: unchanged";
    // The first call was disabled and left the data as it was; once enabled, each part is clamped
    // separately to [-1, 1], so 1.5 becomes 1 and -2 becomes -1, while 0.3 and -0.4 pass.
    c.setEnable(true);
    c.process(x.data(), 3);
    const Complex64f expected[] = {{1.0, -1.0}, {0.3, -0.4}, {-1.0, 1.0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(x[i].re, expected[i].re) << i;
        EXPECT_EQ(x[i].im, expected[i].im) << i;
    }
}
