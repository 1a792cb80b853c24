#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "messagecatcher.h"
#include "resampler64f.h"

namespace {

std::vector<Complex64f> noise(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Complex64f> x(static_cast<size_t>(n));
    for (auto& v : x)
        v = Complex64f{u(rng), u(rng)};
    return x;
}

// Runs the whole input through in blocks of the given sizes (cycled).
std::vector<Complex64f> run(Resampler64f& r, const std::vector<Complex64f>& in, std::vector<int> blocks)
{
    std::vector<Complex64f> out;
    std::vector<Complex64f> buf(Resampler64f::MaxBlock);
    std::vector<Complex64f> src = in;
    size_t pos = 0, b = 0;
    while (pos < src.size()) {
        const int n = std::min<int>(blocks[b++ % blocks.size()], int(src.size() - pos));
        int m = -1;
        EXPECT_TRUE(r.process(src.data() + pos, buf.data(), n, m));
        out.insert(out.end(), buf.begin(), buf.begin() + m);
        pos += size_t(n);
    }
    return out;
}

} // namespace

TEST(Resampler, FactorsFromTheRates)
{
    struct { double from, to; int L, M; } table[] = {
        {192000, 48000, 1, 4},
        {48000, 39062.5, 625, 768},
        {312500, 48000, 96, 625},
        {48000, 48000, 1, 1},
        {1.1, 2.2, 22, 11},
        {1, 48000, 48000, 1},
        {3072000, 48000, 1, 64},
        {44100, 48000, 160, 147},
    };
    for (const auto& row : table) {
        int L = 0, M = 0;
        Resampler64f::gdc(row.from, row.to, L, M);
        EXPECT_EQ(L, row.L) << row.from << " -> " << row.to;
        EXPECT_EQ(M, row.M) << row.from << " -> " << row.to;
        Resampler64f r;
        r.init(row.from, row.to);
        EXPECT_EQ(r.taps(), 8 * row.L);
    }
    EXPECT_EQ(NOK(12, 18), 2);
    EXPECT_EQ(NOK(9, 15), 3);
    EXPECT_EQ(NOK(7, 14), 7);
    EXPECT_EQ(NOK(11, 22), 0);
}

TEST(Resampler, EqualRatesAndFreshResamplerPassThroughBitExact)
{
    const std::vector<Complex64f> in = noise(100, 1);
    std::vector<Complex64f> out(100);
    int m = 0;
    Resampler64f fresh;
    ASSERT_TRUE(fresh.process(const_cast<Complex64f*>(in.data()), out.data(), 100, m));
    EXPECT_EQ(m, 100);
    Resampler64f same;
    same.init(48000, 48000);
    ASSERT_TRUE(same.isPassThrough());
    ASSERT_TRUE(same.process(const_cast<Complex64f*>(in.data()), out.data(), 100, m));
    EXPECT_EQ(m, 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(out[i].re, in[i].re);
        EXPECT_EQ(out[i].im, in[i].im);
    }
}

TEST(Resampler, OutputCountsFollowTheCarriedPhase)
{
    Resampler64f r;
    r.init(192000, 48000);
    std::vector<Complex64f> in(10), out(16);
    int m = 0;
    r.process(in.data(), out.data(), 10, m);
    EXPECT_EQ(m, 3); // inputs 0, 4, 8
    r.process(in.data(), out.data(), 10, m);
    EXPECT_EQ(m, 2); // inputs 12, 16

    // Interpolating below one: never two outputs for one input, 625 per 768.
    Resampler64f tx;
    tx.init(48000, 39062.5);
    std::vector<Complex64f> one(1), o(4);
    int total = 0;
    for (int i = 0; i < 768; ++i) {
        tx.process(one.data(), o.data(), 1, m);
        ASSERT_LE(m, 1);
        total += m;
    }
    EXPECT_EQ(total, 625);

    // clear() empties the history but the decimation phase runs on.
    Resampler64f c;
    c.init(192000, 48000);
    c.process(in.data(), out.data(), 10, m);
    c.clear();
    c.process(in.data(), out.data(), 10, m);
    EXPECT_EQ(m, 2);
}

// Unity gain at zero frequency for every ratio in use, so levels do not jump when the
// device rate changes.
TEST(Resampler, UnityGainAtZeroFrequency)
{
    struct { double from, to; } rates[] = {
        {192000, 48000}, {312500, 48000}, {3072000, 48000}, {48000, 39062.5}, {39062.5, 48000}, {96000, 48000},
    };
    for (const auto& row : rates) {
        Resampler64f r;
        r.init(row.from, row.to);
        const int n = int(std::max(20000.0, 2000.0 * row.from / row.to));
        const std::vector<Complex64f> dc(static_cast<size_t>(n), Complex64f{1.0, -0.5});
        const std::vector<Complex64f> out = run(r, dc, {200});
        ASSERT_GT(out.size(), 500u);
        for (size_t i = out.size() - 200; i < out.size(); ++i) {
            ASSERT_NEAR(out[i].re, 1.0, 2e-3) << row.from << " -> " << row.to;
            ASSERT_NEAR(out[i].im, -0.5, 1e-3) << row.from << " -> " << row.to;
        }
        EXPECT_NEAR(double(out.size()), n * row.to / row.from, 2.0);
    }
}

TEST(Resampler, BlockSplittingDoesNotChangeTheOutput)
{
    const std::vector<Complex64f> in = noise(20000, 2);
    for (auto rates : {std::pair<double, double>{312500, 48000}, {48000, 39062.5}, {192000, 48000}}) {
        Resampler64f a, b;
        a.init(rates.first, rates.second);
        b.init(rates.first, rates.second);
        const std::vector<Complex64f> whole = run(a, in, {20000});
        const std::vector<Complex64f> cut = run(b, in, {1, 7, 200, 333, 4096, 50});
        ASSERT_EQ(whole.size(), cut.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            ASSERT_EQ(whole[i].re, cut[i].re) << i;
            ASSERT_EQ(whole[i].im, cut[i].im) << i;
        }
    }
}

// Taps per phase that do not fill the processor's lanes: with L = 1 and M = 4 an impulse
// at input p comes out at the outputs of inputs 0 and 4 as taps p and p + 4 of the
// prototype. Five taps, read back from four impulse positions, must be the whole
// symmetric prototype with unity sum, starting at the impulse itself (no lost or
// shifted taps).
TEST(Resampler, ShortPhasesKeepEveryTapInPlace)
{
    std::vector<double> taps(5, 0.0);
    for (int p = 0; p < 4; ++p) {
        Resampler64f r;
        r.setTapsPerPhase(5);
        r.init(192000, 48000);
        std::vector<Complex64f> in(8), out(8);
        in[size_t(p)] = Complex64f{1.0, -2.0};
        int m = 0;
        ASSERT_TRUE(r.process(in.data(), out.data(), 8, m));
        ASSERT_EQ(m, 2);
        // Output 0 is computed at input 0, output 1 at input 4.
        taps[size_t(p)] = p == 0 ? out[0].re : out[1].re;
        EXPECT_EQ(out[1].im, -2.0 * out[1].re);
        if (p == 0)
            taps[4] = out[1].re;
        else
            EXPECT_EQ(out[0].re, 0.0) << p;
    }
    double sum = 0.0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(taps[size_t(i)], 0.0) << i;
        EXPECT_NEAR(taps[size_t(i)], taps[size_t(4 - i)], 1e-7) << i;
        sum += taps[size_t(i)];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

// A block whose outputs would overrun the caller's buffer is cut short: the outputs
// that fit are written, the rest of the inputs dropped, with one warning. The output
// vectors are exactly as long as allowed, so AddressSanitizer sees any overrun.
TEST(Resampler, OutputNeverExceedsTheAllowedLength)
{
    MessageCatcher log;
    Resampler64f up;
    up.init(39062.5, 48000);
    EXPECT_EQ(up.maxOutput(), 16384);
    std::vector<Complex64f> in = noise(Resampler64f::MaxBlock + 100, 3);
    std::vector<Complex64f> out(size_t(up.maxOutput()));
    int m = 0;
    ASSERT_TRUE(up.process(in.data(), out.data(), int(in.size()), m));
    EXPECT_LE(m, 16384);
    EXPECT_GE(m, 16383);
    EXPECT_EQ(log.count(), 1);
    ASSERT_TRUE(up.process(in.data(), out.data(), int(in.size()), m));
    EXPECT_EQ(log.count(), 1) << "warned once";

    up.setMaxOutput(100);
    std::vector<Complex64f> small(100);
    ASSERT_TRUE(up.process(in.data(), small.data(), 5000, m));
    EXPECT_LE(m, 100);

    Resampler64f pass;
    pass.setMaxOutput(10);
    std::vector<Complex64f> ten(10);
    ASSERT_TRUE(pass.process(in.data(), ten.data(), 50, m));
    EXPECT_EQ(m, 10);

    up.setMaxOutput(1 << 20);
    EXPECT_EQ(up.maxOutput(), Resampler64f::MaxBlock);
}

TEST(Resampler, BadArgumentsAndRates)
{
    MessageCatcher log;
    Resampler64f r;
    std::vector<Complex64f> buf(64);
    int m = 77;
    EXPECT_FALSE(r.process(buf.data(), buf.data(), 0, m));
    EXPECT_TRUE(warnsWith(log.last(), "bool Resampler64f::process(Complex64f*, Complex64f*, int, int&)",
        "Incorrect input parameters!"))
        << log.last().toStdString();
    EXPECT_FALSE(r.process(nullptr, buf.data(), 10, m));
    EXPECT_FALSE(r.process(buf.data(), nullptr, 10, m));
    EXPECT_EQ(m, 77);

    // Non-finite rates are refused and the previous configuration stays.
    ASSERT_TRUE(r.init(192000, 48000));
    EXPECT_FALSE(r.init(std::nan(""), 48000));
    EXPECT_FALSE(r.init(192000, INFINITY));
    EXPECT_EQ(r.decimation(), 4);

    // Rates below a tenth of a hertz design nothing and produce nothing, without hanging.
    std::vector<Complex64f> in(64), out(Resampler64f::MaxBlock);
    for (auto rates : {std::pair<double, double>{0.05, 48000}, {48000, 0.05}, {0, 0.01}}) {
        Resampler64f z;
        EXPECT_TRUE(z.init(rates.first, rates.second));
        log.clear();
        ASSERT_TRUE(z.process(in.data(), out.data(), 64, m));
        EXPECT_EQ(m, 0) << rates.first << " -> " << rates.second;
        EXPECT_TRUE(log.last().startsWith("(nullptr) ") && log.last().contains("Failure calculate filter coeff: "))
            << log.last().toStdString();
        ASSERT_TRUE(z.process(in.data(), out.data(), 64, m));
        EXPECT_EQ(log.count(), 1) << "reported once";
    }
}
