#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "fastfir64f.h"
#include "messagecatcher.h"
#include "noise.h"

namespace {

void configure(FastFir64f& f, int taps, double low, double high)
{
    f.setTaps(taps);
    f.setBandwidth(low, high);
}

} // namespace

TEST(FastFir, FreshFilterIsSilentUntilConfigured)
{
    FastFir64f f;
    EXPECT_EQ(f.taps(), 512);
    EXPECT_EQ(f.fftSize(), 1024);
    f.setBandwidth(-0.1, 0.1); // the construction values: nothing computed
    std::vector<Complex64f> x = noise(300, 1);
    ASSERT_TRUE(f.process(x.data(), 300));
    for (const auto& v : x)
        ASSERT_EQ(v.re, 0.0);
}

// The impulse response is the normalised kernel: centre at h-1, negative for a band
// with low below high, nothing after the last tap.
TEST(FastFir, ImpulseGivesTheKernel)
{
    FastFir64f f;
    f.setTaps(255);
    std::vector<Complex64f> x(600);
    x[0] = {1, 0};
    ASSERT_TRUE(f.process(x.data(), 600));
    int peak = 0;
    for (int i = 0; i < 255; ++i)
        if (std::abs(std::complex<double>(x[i].re, x[i].im)) > std::abs(std::complex<double>(x[peak].re, x[peak].im)))
            peak = i;
    EXPECT_EQ(peak, 126);
    EXPECT_LT(x[126].re, 0.0);
    EXPECT_NEAR(x[126].im, 0.0, 1e-15);
    for (int i = 255; i < 600; ++i)
        ASSERT_NEAR(std::hypot(x[i].re, x[i].im), 0.0, 1e-15) << i;
}

// A tone inside the band comes out with unit amplitude, inverted and h-1 samples late.
TEST(FastFir, PassBandToneIsInvertedAndDelayed)
{
    FastFir64f f;
    configure(f, 255, -0.1, 0.1);
    const double freq = 0.03;
    const int n = 3000;
    std::vector<Complex64f> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = {std::cos(2 * M_PI * freq * i), std::sin(2 * M_PI * freq * i)};
    const std::vector<Complex64f> in = x;
    ASSERT_TRUE(f.process(x.data(), n));
    for (int i = 1000; i < n; ++i) {
        EXPECT_NEAR(x[i].re, -in[i - 126].re, 0.02) << i;
        EXPECT_NEAR(x[i].im, -in[i - 126].im, 0.02) << i;
    }
}

// Empty bands give silence, not NaN; swapped edges pass the band with gain +1;
// out-of-range edges are clamped; non-finite and fuzzy-equal edges change nothing.
TEST(FastFir, BandEdgesAreClampedAndDegenerateBandsAreSilent)
{
    FastFir64f f;
    f.setTaps(255);
    f.setBandwidth(0.7, -0.9);
    EXPECT_EQ(f.low(), 0.5);
    EXPECT_EQ(f.high(), -0.5);

    struct { double low, high; } silent[] = {{0.1, 0.1}, {-0.5, -0.5}};
    for (const auto& band : silent) {
        FastFir64f g;
        configure(g, 255, band.low, band.high);
        std::vector<Complex64f> x = noise(700, 2);
        ASSERT_TRUE(g.process(x.data(), 700));
        for (const auto& v : x)
            ASSERT_EQ(v.re, 0.0) << band.low << ".." << band.high;
    }

    FastFir64f swapped;
    configure(swapped, 255, 0.1, -0.1);
    const int n = 3000;
    std::vector<Complex64f> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = {std::cos(2 * M_PI * 0.03 * i), std::sin(2 * M_PI * 0.03 * i)};
    const std::vector<Complex64f> in = x;
    ASSERT_TRUE(swapped.process(x.data(), n));
    for (int i = 1000; i < n; i += 7) {
        EXPECT_NEAR(x[i].re, in[i - 126].re, 0.02) << i;
        EXPECT_NEAR(x[i].im, in[i - 126].im, 0.02) << i;
    }

    f.setBandwidth(-0.2, 0.2);
    f.setBandwidth(std::nan(""), 0.3);
    f.setBandwidth(-0.3, INFINITY);
    EXPECT_EQ(f.low(), -0.2);
    EXPECT_EQ(f.high(), 0.2);
    f.setBandwidth(-0.2 * (1 + 1e-13), 0.2);
    EXPECT_EQ(f.low(), -0.2) << "within the fuzzy tolerance: nothing stored";
    f.setBandwidth(-0.2 * (1 + 1e-9), 0.2);
    EXPECT_NE(f.low(), -0.2);
}

TEST(FastFir, BlockSplittingDoesNotChangeTheOutput)
{
    const std::vector<Complex64f> in = noise(5000, 3);
    FastFir64f ref;
    configure(ref, 1400, -0.05, 0.12);
    std::vector<Complex64f> whole = in;
    ASSERT_TRUE(ref.process(whole.data(), int(whole.size())));

    // 600 samples are blocks of 256, 256 and 88: bit for bit the same.
    FastFir64f a, b;
    configure(a, 300, -0.2, 0.1);
    configure(b, 300, -0.2, 0.1);
    std::vector<Complex64f> x(in.begin(), in.begin() + 600), y = x;
    a.process(x.data(), 600);
    b.process(y.data(), 256);
    b.process(y.data() + 256, 256);
    b.process(y.data() + 512, 88);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(x[i].re, y[i].re) << i;

    // Random block sizes cut the transforms elsewhere: equal to rounding.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> len(1, 700);
    FastFir64f cut;
    configure(cut, 1400, -0.05, 0.12);
    std::vector<Complex64f> pieces = in;
    for (size_t pos = 0; pos < pieces.size();) {
        const int n = std::min<int>(len(rng), int(pieces.size() - pos));
        ASSERT_TRUE(cut.process(pieces.data() + pos, n));
        pos += size_t(n);
    }
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_NEAR(pieces[i].re, whole[i].re, 1e-11) << i;
        ASSERT_NEAR(pieces[i].im, whole[i].im, 1e-11) << i;
    }
}

// Long kernels may run on long blocks: far fewer transforms, the same output.
TEST(FastFir, LongBlocksGiveTheSameOutput)
{
    const std::vector<Complex64f> in = noise(20000, 5);
    FastFir64f shortBlocks, longBlocks;
    configure(shortBlocks, 4095, -0.008, 0.008);
    configure(longBlocks, 4095, -0.008, 0.008);
    EXPECT_EQ(shortBlocks.fftSize(), 8192);
    longBlocks.setBlockSize(4096);
    EXPECT_EQ(longBlocks.blockSize(), 4096);
    EXPECT_EQ(longBlocks.fftSize(), 8192);
    std::vector<Complex64f> a = in, b = in;
    ASSERT_TRUE(shortBlocks.process(a.data(), int(a.size())));
    for (size_t pos = 0; pos < b.size(); pos += 3072)
        ASSERT_TRUE(longBlocks.process(b.data() + pos, int(std::min<size_t>(3072, b.size() - pos))));
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_NEAR(a[i].re, b[i].re, 1e-12) << i;
        ASSERT_NEAR(a[i].im, b[i].im, 1e-12) << i;
    }

    // Kernel and block share the capacity.
    longBlocks.setBlockSize(100000);
    EXPECT_EQ(longBlocks.blockSize(), FastFir64f::Capacity - 4095 + 1);
    EXPECT_EQ(longBlocks.fftSize(), FastFir64f::Capacity);
    longBlocks.setTaps(100000);
    EXPECT_EQ(longBlocks.taps(), 4095);
}

// The transmit filters' set-up: a transform fitted to the block (three times a power
// of two here) and single-precision transforms, cut into uneven blocks, against the
// same filter in double precision. (The kernel's normalisation depends on the transform
// size, so both have the same.) Rounding in single precision stays near -140 dB of the
// signal; a wrong size, scale or overlap would show as errors of order one.
TEST(FastFir, FittedSinglePrecisionTransformsMatchTheDoublePath)
{
    const std::vector<Complex64f> in = noise(12000, 8);
    FastFir64f reference, fitted;
    for (FastFir64f* f : {&reference, &fitted}) {
        configure(*f, 500, 50.0 / 48000, 2700.0 / 48000);
        f->setFittedTransform(true);
        f->setBlockSize(960);
        EXPECT_EQ(f->fftSize(), 1536);
    }
    fitted.setSingleTransforms(true);
    std::vector<Complex64f> a = in, b = in;
    ASSERT_TRUE(reference.process(a.data(), int(a.size())));
    const int cuts[] = {960, 781, 1, 961, 2000, 37};
    size_t pos = 0;
    for (int i = 0; pos < b.size(); ++i) {
        const int n = int(std::min<size_t>(size_t(cuts[i % 6]), b.size() - pos));
        ASSERT_TRUE(fitted.process(b.data() + pos, n));
        pos += size_t(n);
    }
    double peak = 0.0, error = 0.0;
    for (size_t i = 0; i < in.size(); ++i) {
        peak = std::max(peak, std::abs(a[i].re));
        error = std::max({error, std::abs(a[i].re - b[i].re), std::abs(a[i].im - b[i].im)});
    }
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(error, 1e-6 * peak);

    // Back to double precision: the same output as the reference again.
    fitted.setSingleTransforms(false);
    fitted.clear();
    reference.clear();
    a = in;
    b = in;
    reference.process(a.data(), 3000);
    fitted.process(b.data(), 3000);
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_NEAR(a[i].re, b[i].re, 1e-12) << i;

    // And single precision once more: its transforms are ready again.
    fitted.setSingleTransforms(true);
    fitted.clear();
    b = in;
    fitted.process(b.data(), 3000);
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_NEAR(a[i].re, b[i].re, 1e-6 * peak) << i;
}

TEST(FastFir, TapsAndTransformSizes)
{
    // Fitted transforms: the least of 2^k, 3 x 2^k and 5 x 2^k.
    for (auto [n, size] : {std::pair{1459, 1536}, {1281, 1536}, {1280, 1280}, {1025, 1280}, {1024, 1024}, {700, 768},
             {3, 3}, {2, 2}}) {
        EXPECT_EQ(FastFir64f::fittedSize(n), size) << n;
    }

    EXPECT_EQ(FastFir64f::calcFftSize(767), 1024);
    EXPECT_EQ(FastFir64f::calcFftSize(1024), 1024);
    EXPECT_EQ(FastFir64f::calcFftSize(1655), 2048);
    EXPECT_EQ(FastFir64f::calcFftSize(256), 256);

    FastFir64f f;
    f.setTaps(1);
    EXPECT_EQ(f.fftSize(), 256);
    f.setBandwidth(-0.3, 0.3);
    std::vector<Complex64f> x = noise(512, 4);
    const std::vector<Complex64f> in = x;
    ASSERT_TRUE(f.process(x.data(), 512));
    // One tap is a plain complex gain: each block of 256 leaves nothing behind.
    using cd = std::complex<double>;
    const cd gain = cd(x[0].re, x[0].im) / cd(in[0].re, in[0].im);
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR(std::abs(cd(x[i].re, x[i].im) - gain * cd(in[i].re, in[i].im)), 0.0, 1e-12) << i;

    f.setTaps(0);
    EXPECT_EQ(f.taps(), 1);
    f.setTaps(100000);
    EXPECT_EQ(f.taps(), FastFir64f::MaxTaps);
    EXPECT_EQ(f.fftSize(), FastFir64f::Capacity);
}

// A refused call leaves the overlap alone; clear() drops it but keeps the kernel.
TEST(FastFir, BadCallsAndClear)
{
    MessageCatcher log;
    FastFir64f a, b;
    configure(a, 255, -0.1, 0.1);
    configure(b, 255, -0.1, 0.1);
    std::vector<Complex64f> x = noise(400, 5), y = x;
    a.process(x.data(), 100);
    b.process(y.data(), 100);
    EXPECT_FALSE(b.process(nullptr, 100));
    EXPECT_TRUE(warnsWith(log.last(), "bool FastFir64f::process(Complex64f*, int)", " Incorrect input parameters"))
        << log.last().toStdString();
    EXPECT_FALSE(b.process(y.data() + 100, 0));
    a.process(x.data() + 100, 300);
    b.process(y.data() + 100, 300);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(x[i].re, y[i].re);

    a.clear();
    std::vector<Complex64f> z(300);
    z[0] = {1, 0};
    a.process(z.data(), 300);
    EXPECT_EQ(std::abs(z[126].re) > 0.01, true) << "kernel kept after clear";
    FastFir64f fresh;
    configure(fresh, 255, -0.1, 0.1);
    std::vector<Complex64f> w(300);
    w[0] = {1, 0};
    fresh.process(w.data(), 300);
    for (int i = 0; i < 300; ++i)
        ASSERT_NEAR(z[i].re, w[i].re, 1e-15) << "no old tail after clear, at " << i;
}
