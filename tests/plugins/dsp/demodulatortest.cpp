/*
 * Tests the 64-bit DSP blocks one by one: the DC blocker, the fastAtan2 approximation, the AM,
 * SAM, NFM and WFM demodulators and the AM modulator. Most tests rebuild the expected output from
 * public parts, such as a FastFir64f, a DcBlock64f or a one-pole recurrence, and compare it with
 * the block's output. The loop demodulators are checked through omega() and theta() after they
 * settle on a synthetic carrier. The last tests feed each block bad pointers, counts and
 * non-finite samples and require a warning, unchanged state and finite output afterward.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <vector>

#include "dcblock64f.h"
#include "demodulatoram64f.h"
#include "demodulatornfm64f.h"
#include "demodulatorsam64f.h"
#include "demodulatorwfm64f.h"
#include "fastatan.h"
#include "messagecatcher.h"
#include "modulatoram64f.h"

namespace {

// All signals here are built at 48 kHz unless a test sets another rate.
constexpr double Rate = 48000.0;

// A carrier at offset Hz, amplitude a, AM at 1 kHz with depth m.
std::vector<Complex64f> amCarrier(int n, double offset, double a, double m)
{
    std::vector<Complex64f> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        // The envelope is a·(1 + m·cos(2π·1000·k/Rate)); m = 0 gives a plain carrier at the offset
        // frequency.
        const double env = a * (1 + m * std::cos(2 * M_PI * 1000 * k / Rate));
        x[k] = {env * std::cos(2 * M_PI * offset * k / Rate), env * std::sin(2 * M_PI * offset * k / Rate)};
    }
    return x;
}

void expectSame(const std::vector<Complex64f>& a, const std::vector<Complex64f>& b, double tol)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i].re, b[i].re, tol) << i;
        ASSERT_NEAR(a[i].im, b[i].im, tol) << i;
    }
}

// RMS of the real part only, from index from to the end.
double rms(const std::vector<Complex64f>& x, size_t from)
{
    double s = 0;
    for (size_t i = from; i < x.size(); ++i)
        s += x[i].re * x[i].re;
    return std::sqrt(s / double(x.size() - from));
}

} // namespace

TEST(DcBlock, StepDecaysByThePole)
{
    DcBlock64f dc;
    const double r = 0.9793821813312401;
    EXPECT_EQ(dc.pole(), r);
    std::vector<Complex64f> x(50, Complex64f{1.0, 1.0});
    // Split into calls of 20 and 30, the step must still decay as a single run: x[i] = r^i.
    dc.process(x.data(), 20);
    dc.process(x.data() + 20, 30);
    for (int i = 0; i < 50; ++i)
        ASSERT_NEAR(x[i].re, std::pow(r, i), 1e-13) << i;

    // setTau keeps the state (the next output continues the decay with the new pole),
    // setSampleRate clears it (the step starts again).
    dc.setTau(2.0f);
    // Same exp(-1000/(rate·tau)) form, here with tau 2 at 48 kHz.
    const double r2 = std::exp(-1000.0 / (48000 * 2.0));
    Complex64f one{1.0, 0.0};
    dc.process(&one, 1);
    // The first output after setTau is r2 times the last output r^49, which shows the state
    // carried over.
    EXPECT_NEAR(one.re, r2 * std::pow(r, 49), 1e-13);
    dc.setSampleRate(48000);
    one = {1.0, 0.0};
    dc.process(&one, 1);
    // With the state cleared, the first output equals the input 1.0.
    EXPECT_EQ(one.re, 1.0);

    // Each refused value must leave the sample rate at 48000 and tau at 2.
    const double refused[] = {0, -1, std::nan(""), INFINITY};
    for (double v : refused) {
        dc.setSampleRate(v);
        dc.setTau(float(v));
    }
    EXPECT_EQ(dc.sampleRate(), 48000);
    EXPECT_EQ(dc.tau(), 2.0);
}

TEST(DcBlock, NonFiniteInputResetsInsteadOfPoisoning)
{
    DcBlock64f dc;
    std::vector<Complex64f> x = {{1, 1}, {std::nan(""), 0}, {1, INFINITY}, {1e308, -1e308}, {-1e308, 1e308}, {2, 2}};
    dc.process(x.data(), int(x.size()));
    // A NaN input yields 0 and resets the filter instead of spreading into later outputs.
    EXPECT_EQ(x[1].re, 0.0);
    EXPECT_EQ(x[4].re, 0.0) << "the overflow of x - x1 resets too";
    EXPECT_EQ(x[5].re, 2.0) << "after a reset the filter starts from zero state";
    std::vector<Complex64f> y(10, Complex64f{1, 1});
    dc.process(y.data(), 10);
    for (const auto& v : y)
        ASSERT_TRUE(std::isfinite(v.re) && std::isfinite(v.im));
}

TEST(FastAtan, BranchesAndConstants)
{
    // Where |v/u| < 1 the expected values use z/(1 + 0.28z²), shifted by ±π when u < 0; otherwise
    // π/2 - z/(z² + 0.28), with the sign following v.
    struct { float v, u, expected; } table[] = {
        {0, 0, 0.0f},
        {1, 0, 1.5707963f},
        {-1, 0, -1.5707963f},
        {1, 2, 0.5f / (1 + 0.28f * 0.25f)},
        {1, -2, -0.5f / (1 + 0.28f * 0.25f) + 3.1415927f},
        {-1, -2, 0.5f / (1 + 0.28f * 0.25f) - 3.1415927f},
        {1, 1, 1.5707963f - 1 / 1.28f},       // the second branch at |z| = 1: 0.7895
        {-3, 1, -1.5707965f - (-3) / (9 + 0.28f)},
        {1, 1e-45f, 1.5707963f},              // v / u beyond the float range
        {-1, 1e-45f, -1.5707965f},
    };
    for (const auto& row : table)
        EXPECT_FLOAT_EQ(fastAtan2(row.v, row.u), row.expected) << row.v << " " << row.u;
    EXPECT_NEAR(fastAtan2(1, 1), 0.7895, 1e-4);
    // Close to atan2 everywhere else.
    for (int i = 0; i < 3600; ++i) {
        const double a = -M_PI + i * M_PI / 1800 + 1e-4;
        const float v = float(std::sin(a)), u = float(std::cos(a));
        // Across a full turn in 0.1° steps the error must stay within 0.011 rad, with the
        // difference wrapped into ±π.
        ASSERT_NEAR(std::remainder(fastAtan2(v, u) - a, 2 * M_PI), 0.0, 0.011) << a;
    }
}

// Before the post filter every sample is (|x|, |x|): the demodulator equals that
// fed through its own filter and DC blocker.
TEST(DemodulatorAm, EnvelopeIntoBothPartsThenFilterAndDcBlock)
{
    DemodulatorAM64f am;
    am.setSampleRate(Rate);
    // |0.3 + 0.4i| = 0.5, so the reference starts as (0.5, 0.5).
    std::vector<Complex64f> x(3000, Complex64f{0.3, 0.4});
    ASSERT_TRUE(am.process(x.data(), 3000));

    FastFir64f fir;
    // The reference filter uses 500 taps over 0..5000 Hz, normalised by the rate.
    fir.setTaps(500);
    fir.setBandwidth(0, 5000 / Rate);
    DcBlock64f dc;
    dc.setSampleRate(Rate);
    std::vector<Complex64f> ref(3000, Complex64f{0.5, 0.5});
    fir.process(ref.data(), 3000);
    dc.process(ref.data(), 3000);
    expectSame(x, ref, 1e-12);
}

// Level proportional to the modulation depth; the post filter follows the setter.
TEST(DemodulatorAm, LevelFollowsDepth)
{
    double level[3];
    const double depth[] = {0.2, 0.4, 0.8};
    for (int i = 0; i < 3; ++i) {
        DemodulatorAM64f am;
        am.setSampleRate(Rate);
        am.setPostFilter(3000);
        std::vector<Complex64f> x = amCarrier(24000, 500, 0.1, depth[i]);
        am.process(x.data(), 24000);
        // Only the second half is measured, after the post filter and DC blocker have settled.
        level[i] = rms(x, 12000);
    }
    EXPECT_NEAR(level[1] / level[0], 2.0, 0.01);
    EXPECT_NEAR(level[2] / level[0], 4.0, 0.02);
    // 0.1 x depth of a tone, halved into the positive frequencies' I and Q: amplitude
    // 0.1 m / sqrt(2).
    EXPECT_NEAR(level[0], 0.1 * 0.2 / std::sqrt(2) / std::sqrt(2), 0.002);
}

// Carrier 200 Hz above the centre, amplitude 0.5, 50 % AM: the loop settles at minus
// the offset within one second and the audio equals the envelope's.
TEST(DemodulatorSam, LocksToAnOffsetCarrier)
{
    DemodulatorSAM64f sam;
    sam.setSampleRate(Rate);
    EXPECT_DOUBLE_EQ(sam.alpha(), 0.003926990816987241);
    EXPECT_DOUBLE_EQ(sam.beta(), 3.855314219175529e-6);
    std::vector<Complex64f> x = amCarrier(48000, 200, 0.5, 0.5);
    // One second fed in 100 blocks of 480 samples.
    for (int i = 0; i < 48000; i += 480)
        ASSERT_TRUE(sam.process(x.data() + i, 480));
    // Omega is in radians per sample: -2π·200/48000 ≈ -0.02618.
    EXPECT_NEAR(sam.omega(), -2 * M_PI * 200 / Rate, 2e-5);
    EXPECT_GE(sam.theta(), -2 * M_PI);
    EXPECT_LE(sam.theta(), 2 * M_PI);

    DemodulatorAM64f am;
    am.setSampleRate(Rate);
    std::vector<Complex64f> y = amCarrier(48000, 200, 0.5, 0.5);
    am.process(y.data(), 48000);
    // Once locked, SAM must give the same audio level as plain AM on the identical signal, within
    // 2%.
    EXPECT_NEAR(rms(x, 24000) / rms(y, 24000), 1.0, 0.02);

    // clear() resets the filters only.
    const double omega = sam.omega(), theta = sam.theta();
    sam.clear();
    EXPECT_EQ(sam.omega(), omega);
    EXPECT_EQ(sam.theta(), theta);
}

TEST(DemodulatorNfm, LoopSettlesAtTheCarrierOffset)
{
    DemodulatorNFM64f nfm;
    nfm.setSampleRate(Rate);
    EXPECT_DOUBLE_EQ(nfm.alpha(), 0.39269908169872414);
    EXPECT_DOUBLE_EQ(nfm.beta(), 0.038553142191755305);
    EXPECT_DOUBLE_EQ(nfm.outputScale(), 0.6875493541569879);
    // With m = 0 this is an unmodulated carrier 1 kHz above the centre, amplitude 0.3.
    std::vector<Complex64f> x = amCarrier(48000, 1000, 0.3, 0);
    for (int i = 0; i < 48000; i += 480)
        ASSERT_TRUE(nfm.process(x.data() + i, 480));
    // Here omega settles at +2π·1000/48000 ≈ 0.1309 rad per sample, the sign of the offset itself.
    EXPECT_NEAR(nfm.omega(), 2 * M_PI * 1000 / Rate, 1e-4);
    // A steady carrier has no frequency change, so once settled the audio is zero.
    for (int i = 24000; i < 48000; ++i)
        ASSERT_NEAR(x[i].re, 0.0, 1e-4) << i;

    // clear() keeps the loop frequency.
    const double omega = nfm.omega();
    nfm.clear();
    EXPECT_EQ(nfm.omega(), omega);
    EXPECT_EQ(nfm.theta(), 0.0);
}

// A mixed real part at or below zero saturates the phase error near pi/2.
TEST(DemodulatorNfm, ErrorNeverBeyondHalfPi)
{
    // With u tiny and positive, v/u leaves the float range; the result must still stay within π/2
    // plus one float step.
    for (float v : {1.0f, -1.0f, 1e-3f, -1e-20f, 1e30f}) {
        const float e = fastAtan2(v, float(1e-12));
        EXPECT_LE(std::fabs(e), M_PI / 2 + 1e-6) << v; // -1.5707965 is one float step beyond
    }
    EXPECT_NEAR(fastAtan2(0.5f, float(1e-12)), M_PI / 2, 1e-6);
    // The loop turned half a turn away from the carrier: the first error is that.
    DemodulatorNFM64f nfm;
    nfm.setSampleRate(Rate);
    Complex64f s{-1.0, 0.1};
    nfm.process(&s, 1);
    // The first sample's real part is negative, so its error saturates, and the first omega update
    // is beta times that error.
    EXPECT_NEAR(nfm.omega(), nfm.beta() * fastAtan2(0.1f, float(1e-12)), 1e-12);
}

// After clear(), a tone advancing pi/8 per sample: 0 first (the previous sample is
// zero), then the approximation of pi/8 x 2/pi, de-emphasised and filtered.
TEST(DemodulatorWfm, PhaseStepThenDeemphasisAndFilter)
{
    DemodulatorWFM64f wfm;
    wfm.setSampleRate(192000, false);
    wfm.clear();
    const int n = 2000;
    std::vector<Complex64f> x(n);
    for (int k = 0; k < n; ++k)
        x[k] = {std::cos(M_PI / 8 * k), std::sin(M_PI / 8 * k)};
    ASSERT_TRUE(wfm.process(x.data(), n));

    // tan(π/8) ≈ 0.4142 through the first branch gives 0.4142/1.048 ≈ 0.3952 rad, and times 2/π
    // that is 0.2516.
    const double step = double(fastAtan2(float(std::sin(M_PI / 8)), float(std::cos(M_PI / 8)))) * 0.6366197723675814;
    EXPECT_NEAR(step, 0.2516, 1e-4);
    // 1 - exp(-20000/192000) ≈ 0.0989, the same value deemphasis() reports for a fresh demodulator
    // in SettersIgnoreUnchangedAndNonFinite.
    const double a = 1 - std::exp(-20000.0 / 192000);
    FastFir64f fir;
    fir.setWindow(Window64f::Hamming);
    fir.setTaps(700);
    fir.setBandwidth(-15000.0 / 192000, 15000.0 / 192000);
    std::vector<Complex64f> ref(n);
    double state = 0;
    for (int k = 0; k < n; ++k) {
        // One-pole de-emphasis, state += a·(input - state); the first input is 0 because the
        // previous sample starts at zero.
        state = state * (1 - a) + (k == 0 ? 0.0 : step) * a;
        ref[k] = {state, state};
    }
    fir.process(ref.data(), n);
    expectSame(x, ref, 1e-6);

    // A constant sample has no phase step, so every output after the first must be zero.
    std::vector<Complex64f> dc(3000, Complex64f{0.7, -0.2});
    DemodulatorWFM64f still;
    still.process(dc.data(), 3000);
    for (int k = 1; k < 3000; ++k)
        ASSERT_NEAR(dc[k].re, 0.0, 1e-12) << k;
}

TEST(ModulatorAm, SilenceIsTheFilteredCarrier)
{
    ModulatorAM64f mod;
    std::vector<Complex64f> x(2000);
    ASSERT_TRUE(mod.process(x.data(), 2000));
    FastFir64f fir;
    fir.setTaps(500);
    fir.setBandwidth(-0.05625, 0.05625);
    // With silent input the modulator's output is the constant (0.5, 0.5) through its filter; once
    // settled its magnitude is 0.5·√2 ≈ 0.707.
    std::vector<Complex64f> ref(2000, Complex64f{0.5, 0.5});
    fir.process(ref.data(), 2000);
    expectSame(x, ref, 1e-12);
    EXPECT_NEAR(std::hypot(x[1500].re, x[1500].im), 0.5 * std::sqrt(2), 0.01);

    // A negative width still gives the symmetric band ±0.01, and a NaN width leaves that band as
    // it was.
    mod.setWidth(-0.01);
    EXPECT_DOUBLE_EQ(mod.filter().low(), -0.01);
    EXPECT_DOUBLE_EQ(mod.filter().high(), 0.01);
    mod.setWidth(std::nan(""));
    EXPECT_DOUBLE_EQ(mod.filter().high(), 0.01);
}

// Bad arguments: a warning, false, and the state exactly as before.
TEST(Demodulators, RefuseBadInputWithoutTouchingState)
{
    DemodulatorAM64f am;
    DemodulatorSAM64f sam;
    DemodulatorNFM64f nfm;
    DemodulatorWFM64f wfm;
    DemodulatorAM64f amTwin;
    DemodulatorSAM64f samTwin;
    DemodulatorNFM64f nfmTwin;
    DemodulatorWFM64f wfmTwin;
    // signature is the function name each warning must begin with; twin gets only the good calls,
    // so it shows what untouched state looks like.
    struct Pair {
        const char* signature;
        std::function<bool(Complex64f*, int)> block, twin;
    } pairs[] = {
        {"bool DemodulatorAM64f::process(Complex64f*, int)", [&](Complex64f* d, int n) { return am.process(d, n); },
            [&](Complex64f* d, int n) { return amTwin.process(d, n); }},
        {"bool DemodulatorSAM64f::process(Complex64f*, int)", [&](Complex64f* d, int n) { return sam.process(d, n); },
            [&](Complex64f* d, int n) { return samTwin.process(d, n); }},
        {"bool DemodulatorNFM64f::process(Complex64f*, int)", [&](Complex64f* d, int n) { return nfm.process(d, n); },
            [&](Complex64f* d, int n) { return nfmTwin.process(d, n); }},
        {"bool DemodulatorWFM64f::process(Complex64f*, int)", [&](Complex64f* d, int n) { return wfm.process(d, n); },
            [&](Complex64f* d, int n) { return wfmTwin.process(d, n); }},
    };
    MessageCatcher log;
    for (auto& p : pairs) {
        SCOPED_TRACE(p.signature);
        std::vector<Complex64f> a = amCarrier(1000, 300, 0.2, 0.3), b = a;
        p.block(a.data(), 500);
        p.twin(b.data(), 500);
        log.clear();
        EXPECT_FALSE(p.block(a.data(), 0));
        EXPECT_TRUE(warnsWith(log.last(), p.signature, " Incorrect input parameters")) << log.last().toStdString();
        EXPECT_FALSE(p.block(nullptr, 10));
        EXPECT_FALSE(p.block(a.data(), -3));
        // Three refused calls produce exactly three warnings.
        EXPECT_EQ(log.count(), 3);
        p.block(a.data() + 500, 500);
        p.twin(b.data() + 500, 500);
        // After the refused calls, the block and its twin must give bit-identical output on the
        // second half.
        expectSame(a, b, 0.0);
    }
    ModulatorAM64f mod;
    EXPECT_FALSE(mod.process(nullptr, 5));
}

// A block with non-finite samples must not leave the loops or filters broken.
TEST(Demodulators, NonFiniteSamplesLeaveStateFinite)
{
    DemodulatorAM64f am;
    DemodulatorSAM64f sam;
    DemodulatorNFM64f nfm;
    DemodulatorWFM64f wfm;
    ModulatorAM64f mod;
    std::function<bool(Complex64f*, int)> blocks[] = {
        [&](Complex64f* d, int n) { return am.process(d, n); },
        [&](Complex64f* d, int n) { return sam.process(d, n); },
        [&](Complex64f* d, int n) { return nfm.process(d, n); },
        [&](Complex64f* d, int n) { return wfm.process(d, n); },
        [&](Complex64f* d, int n) { return mod.process(d, n); },
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (auto& process : blocks) {
        // NaN, infinite and ±1e300 samples, whose squares or differences overflow, are placed
        // inside an otherwise normal signal.
        std::vector<Complex64f> bad = amCarrier(600, 300, 0.2, 0.3);
        bad[10] = {std::nan(""), 0.1};
        bad[20] = {inf, -inf};
        bad[30] = {1e300, 1e300};
        bad[40] = {-1e300, 1e300};
        process(bad.data(), 600);
        std::vector<Complex64f> good = amCarrier(3000, 300, 0.2, 0.3);
        process(good.data(), 3000);
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE(std::isfinite(good[i].re) && std::isfinite(good[i].im)) << i;
    }
    EXPECT_TRUE(std::isfinite(sam.omega()) && std::isfinite(sam.theta()));
    EXPECT_TRUE(std::isfinite(nfm.omega()) && std::isfinite(nfm.theta()));
}

TEST(Demodulators, SettersIgnoreUnchangedAndNonFinite)
{
    DemodulatorAM64f am;
    am.setSampleRate(Rate);
    am.setPostFilter(3000);
    // The band is normalised by the rate: 3000/48000 = 0.0625, with the lower edge at 0 for AM.
    EXPECT_DOUBLE_EQ(am.filter().high(), 3000 / Rate);
    EXPECT_EQ(am.filter().low(), 0.0);
    am.setSampleRate(std::nan(""));
    am.setSampleRate(-1);
    am.setPostFilter(INFINITY);
    EXPECT_EQ(am.sampleRate(), Rate);
    EXPECT_EQ(am.postFilter(), 3000);

    DemodulatorNFM64f nfm;
    nfm.setSampleRate(96000);
    // At 96 kHz the NFM filter spans ±100 Hz in 12 taps.
    EXPECT_DOUBLE_EQ(nfm.filter().low(), -100 / 96000.0);
    EXPECT_DOUBLE_EQ(nfm.filter().high(), 100 / 96000.0);
    EXPECT_EQ(nfm.filter().taps(), 12);

    DemodulatorWFM64f wfm;
    EXPECT_DOUBLE_EQ(wfm.deemphasis(), 0.09892489427870943);
    wfm.setSampleRate(3072000, false);
    // The de-emphasis coefficient follows the rate: at 3.072 MHz it is 1 - exp(-20000/3072000) ≈
    // 0.0065.
    EXPECT_DOUBLE_EQ(wfm.deemphasis(), 1 - std::exp(-20000.0 / 3072000));
    EXPECT_EQ(wfm.filter().window(), Window64f::Hamming);
    EXPECT_EQ(wfm.filter().taps(), 700);
}
