/*
 * Tests the complex FFT wrappers FFT64f and FFT32f against a direct DFT. It also checks round
 * trips, bin placement, refused arguments and their exact warnings, misaligned buffers, concurrent
 * planning and the shared plan cache in vec. A typed suite runs the same bodies for both
 * precisions, taking the sample type and tolerance from FftTraits. Each transform object needs a
 * successful setSize before process, which works in place on the caller's buffer. Tests that
 * change the global planning mode with vec::setFftPlanning set it back to Measure, so later plans
 * in the same process are measured again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "alignedarray.h"
#include "fft32f.h"
#include "fft64f.h"
#include "messagecatcher.h"
#include "vecfft.h"

namespace {

using cd = std::complex<double>;

// Maps each transform class to its sample precision, its error allowance per unit of output
// magnitude and the class name that appears in its warning signatures.
template <typename F>
struct FftTraits;
template <>
struct FftTraits<FFT64f> {
    using Real = double;
    static constexpr double tolerance = 1e-12;
    static constexpr const char* name = "FFT64f";
};
template <>
struct FftTraits<FFT32f> {
    using Real = float;
    static constexpr double tolerance = 2e-5;
    static constexpr const char* name = "FFT32f";
};

// Reference O(n^2) DFT, unscaled in both directions. Reducing k*i modulo n keeps the angle below
// 2π. For example, n=8, k=5, i=7 gives 35%8=3, so the angle is -2π·3/8 for a forward transform.
std::vector<cd> dft(const std::vector<cd>& x, bool inverse)
{
    const size_t n = x.size();
    std::vector<cd> y(n);
    // A forward transform uses the negative exponent and an inverse one the positive exponent,
    // matching the bins the transforms under test produce.
    const double sign = inverse ? 1.0 : -1.0;
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (size_t i = 0; i < n; ++i)
            acc += x[i] * std::polar(1.0, sign * 2.0 * M_PI * double((k * i) % n) / double(n));
        y[k] = acc;
    }
    return y;
}

template <typename F>
class FftTest : public ::testing::Test
{
};
using FftTypes = ::testing::Types<FFT64f, FFT32f>;
TYPED_TEST_SUITE(FftTest, FftTypes);

} // namespace

// Every size, direction and scaling mode against a direct DFT of random data.
TYPED_TEST(FftTest, MatchesDirectDftInEveryMode)
{
    using Real = typename FftTraits<TypeParam>::Real;
    using Sample = Norlund::complex<Real>;
    // A fixed seed makes every run see the same input, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);

    for (int n : {2, 4, 8, 64, 512, 2048}) {
        TypeParam fft;
        ASSERT_TRUE(fft.setSize(n));
        std::vector<cd> x(static_cast<size_t>(n));
        for (auto& v : x)
            v = cd(u(rng), u(rng));
        // Type 0 is compared with the forward reference and type 1 with the inverse. Modes 0, 1
        // and 2 are each applied to a fresh copy of the same input.
        for (int type : {0, 1}) {
            const std::vector<cd> ref = dft(x, type != 0);
            for (int mode : {0, 1, 2}) {
                AlignedArray<Sample> data(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i)
                    data[i] = Sample{Real(x[i].real()), Real(x[i].imag())};
                ASSERT_TRUE(fft.process(data.data(), n, typename TypeParam::Type(type), typename TypeParam::Mode(mode)));
                // Mode 0 divides a forward transform by n, and mode 1 divides an inverse one. All
                // other pairs are unscaled. For example, n=8, type 0, mode 0 gives scale 1/8.
                const bool scaled = (type == 0 && mode == 0) || (type == 1 && mode == 1);
                const double scale = scaled ? 1.0 / n : 1.0;
                double err = 0.0, mag = 0.0;
                for (int k = 0; k < n; ++k) {
                    err = std::max(err, std::abs(cd(data[k].re, data[k].im) - ref[k] * scale));
                    mag = std::max(mag, std::abs(ref[k] * scale));
                }
                // The bound grows with output magnitude and with log2 n. For FFT32f at n=2048 it
                // is 2e-5·11·4 = 8.8e-4 times max(1, mag).
                EXPECT_LE(err, FftTraits<TypeParam>::tolerance * std::max(1.0, mag) * std::log2(n) * 4)
                    << "n=" << n << " type=" << type << " mode=" << mode;
            }
        }
    }
}

TYPED_TEST(FftTest, RoundTripsAndExponentialsLandInTheirBins)
{
    using Real = typename FftTraits<TypeParam>::Real;
    using Sample = Norlund::complex<Real>;
    const int n = 64;
    TypeParam fft;
    ASSERT_TRUE(fft.setSize(n));
    const double tol = FftTraits<TypeParam>::tolerance * 100;

    // Unit constant: DivForward gives 1 in bin 0; DivInverse (unscaled forward) gives N.
    for (auto [mode, expected] : {std::pair<int, double>{0, 1.0}, {1, double(n)}}) {
        std::vector<Sample> ones(n, Sample{1, 0});
        ASSERT_TRUE(fft.process(ones.data(), n, TypeParam::Forward, typename TypeParam::Mode(mode)));
        // The allowance is multiplied by n because mode 1 leaves bin 0 at 64.
        EXPECT_NEAR(ones[0].re, expected, tol * n);
        for (int k = 1; k < n; ++k)
            EXPECT_NEAR(std::abs(cd(ones[k].re, ones[k].im)), 0.0, tol * n) << k;
    }

    // Forward then inverse with the same mode reproduces the input for modes 0 and 1.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Sample> x(n);
    for (auto& v : x)
        v = Sample{Real(u(rng)), Real(u(rng))};
    // Modes 0 and 1 each scale exactly one of the two passes by 1/n, so forward then inverse
    // returns the input. Only the real parts are compared.
    for (int mode : {0, 1}) {
        std::vector<Sample> y = x;
        fft.process(y.data(), n, TypeParam::Forward, typename TypeParam::Mode(mode));
        fft.process(y.data(), n, TypeParam::Inverse, typename TypeParam::Mode(mode));
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(y[i].re, x[i].re, tol) << "mode " << mode;
    }

    // e^(+j2pi k n/N) lands in bin k, e^(-j...) in bin N-k.
    for (int sign : {+1, -1}) {
        const int k = 5;
        std::vector<Sample> t(n);
        for (int i = 0; i < n; ++i)
            t[i] = Sample{Real(std::cos(sign * 2 * M_PI * k * i / n)), Real(std::sin(sign * 2 * M_PI * k * i / n))};
        fft.process(t.data(), n, TypeParam::Forward, TypeParam::DivForward);
        // With the forward sign negative, e^(+j2π·5i/64) correlates with bin 5 and its conjugate
        // with bin 59. DivForward makes that bin exactly 1.
        const int bin = sign > 0 ? k : n - k;
        EXPECT_NEAR(t[bin].re, 1.0, tol);
        // The next bin, taken modulo n, must stay empty, showing the energy is not smeared.
        EXPECT_NEAR(t[(bin + 1) % n].re, 0.0, tol);
    }
}

TYPED_TEST(FftTest, RefusesBadSizesAndLengthsWithTheirWarnings)
{
    using Real = typename FftTraits<TypeParam>::Real;
    using Sample = Norlund::complex<Real>;
    const QString cls = FftTraits<TypeParam>::name;
    const QString setSig = QString("bool %1::setSize(int)").arg(cls);
    // For FFT32f this builds "bool FFT32f::process(Complex32f*, int, FFT32f::Type, FFT32f::Mode)".
    // warnsWith then matches it, followed by a line number and the message text.
    const QString procSig = QString("bool %1::process(Complex%2f*, int, %1::Type, %1::Mode)")
                                .arg(cls)
                                .arg(sizeof(Real) == 8 ? 64 : 32);
    MessageCatcher log;
    TypeParam fft;
    std::vector<Sample> data(1024);

    // Nothing prepared yet.
    EXPECT_FALSE(fft.process(data.data(), 1024, TypeParam::Forward, TypeParam::DivForward));
    // Without a prepared size, process reports a buffer length mismatch rather than a separate
    // message.
    EXPECT_TRUE(warnsWith(log.last(), procSig, " Incorrect input buffer length")) << log.last().toStdString();

    ASSERT_TRUE(fft.setSize(16));
    // Each refused size must leave the size-16 transform prepared, as the process call after the
    // loop confirms.
    for (int bad : {1, 0, -8, 1000}) {
        log.clear();
        EXPECT_FALSE(fft.setSize(bad)) << bad;
        EXPECT_TRUE(warnsWith(log.last(), setSig, " Incorrect FFT size!")) << log.last().toStdString();
        EXPECT_EQ(fft.size(), 16) << "the prepared transform stays";
    }
    data.assign(16, Sample{1, 0});
    EXPECT_TRUE(fft.process(data.data(), 16, TypeParam::Forward, TypeParam::DivForward));
    EXPECT_NEAR(data[0].re, 1.0, 1e-6);

    log.clear();
    // A null buffer gets its own warning, distinct from the length warning below.
    EXPECT_FALSE(fft.process(nullptr, 16, TypeParam::Forward, TypeParam::DivForward));
    EXPECT_TRUE(warnsWith(log.last(), procSig, " Incorrect input parameters"));
    data.assign(16, Sample{2, 0});
    EXPECT_FALSE(fft.process(data.data(), 0, TypeParam::Forward, TypeParam::DivForward));
    // Zero and a length other than the prepared 16 are both refused. data[0] still being 2 shows
    // nothing was written.
    EXPECT_FALSE(fft.process(data.data(), 8, TypeParam::Forward, TypeParam::DivForward));
    EXPECT_TRUE(warnsWith(log.last(), procSig, " Incorrect input buffer length"));
    EXPECT_EQ(data[0].re, 2.0) << "a refused call leaves the data alone";

    // Size 2 is the smallest transform; preparing the same size again is allowed.
    EXPECT_TRUE(fft.setSize(2));
    // Growing from 2 to 1024 and repeating 1024 both succeed.
    EXPECT_TRUE(fft.setSize(1024));
    EXPECT_TRUE(fft.setSize(1024));
    EXPECT_EQ(fft.size(), 1024);
}

// A caller's array that is not aligned the way FFTW's plans need is transformed
// correctly all the same.
TEST(Fft, MisalignedArrayGivesTheSameResult)
{
    const int n = 256;
    std::vector<double> raw(2 * n + 2);
    // Offsetting by one double moves every complex sample by 8 bytes. The 2n+2 doubles leave room
    // for all n shifted samples.
    auto* shifted = reinterpret_cast<Complex64f*>(raw.data() + 1);
    AlignedArray<Complex64f> aligned(n);
    for (int i = 0; i < n; ++i)
        aligned[i] = shifted[i] = Complex64f{std::sin(i * 0.3), std::cos(i * 0.7)};
    FFT64f fft;
    ASSERT_TRUE(fft.setSize(n));
    ASSERT_TRUE(fft.process(shifted, n, FFT64f::Forward, FFT64f::DivForward));
    ASSERT_TRUE(fft.process(aligned.data(), n, FFT64f::Forward, FFT64f::DivForward));
    for (int i = 0; i < n; ++i) {
        // The tight bound requires both paths to give practically identical numbers, not merely
        // close ones.
        EXPECT_NEAR(shifted[i].re, aligned[i].re, 1e-15);
        EXPECT_NEAR(shifted[i].im, aligned[i].im, 1e-15);
    }
}

// Channels are created in several worker threads at once: planning goes through one
// lock and every thread ends with a working transform that shares the cached plan.
TEST(Fft, PlanningFromEightThreadsAtOnce)
{
    constexpr int Threads = 8;
    std::atomic<int> failures{0};
    // Threads spin until go is set, so all eight start planning together and contend for the
    // planner.
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < Threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < 20; ++round) {
                // Sizes cycle through 16 to 2048. For example, t=0 and round 0 gives 1<<4=16, and
                // (t+round)%8=7 gives 1<<11=2048.
                const int n = 1 << (4 + (t + round) % 8);
                FFT64f d;
                FFT32f f;
                if (!d.setSize(n) || !f.setSize(n)) {
                    ++failures;
                    continue;
                }
                std::vector<Complex64f> x(size_t(n), Complex64f{1, 0});
                std::vector<Complex32f> y(size_t(n), Complex32f{1, 0});
                d.process(x.data(), n, FFT64f::Forward, FFT64f::DivForward);
                f.process(y.data(), n, FFT32f::Forward, FFT32f::DivForward);
                // All-ones input with DivForward must put exactly 1 in bin 0.
                if (std::fabs(x[0].re - 1.0) > 1e-12 || std::fabs(y[0].re - 1.0f) > 1e-5f)
                    ++failures;
            }
        });
    }
    go = true;
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0);

    vec::FftPlan<double> a, b;
    ASSERT_EQ(vec::fftPlan(1024, false, a), vec::Ok);
    ASSERT_EQ(vec::fftPlan(1024, false, b), vec::Ok);
    // The cache hands out the same plan for the same size, direction and precision, so the ids
    // must match.
    EXPECT_EQ(a.id(), b.id()) << "one plan per size, direction and precision";
    vec::FftPlan<double> inv;
    vec::fftPlan(1024, true, inv);
    EXPECT_NE(a.id(), inv.id());
}

// Quick planning (for short-lived test processes) gives the same transforms.
TEST(Fft, EstimatedPlansTransformTheSame)
{
    vec::setFftPlanning(vec::FftPlanning::Estimate);
    FFT64f quick;
    ASSERT_TRUE(quick.setSize(8192));
    // Measure is set back before the transform runs; the plan made quickly must still transform
    // correctly.
    vec::setFftPlanning(vec::FftPlanning::Measure);
    std::vector<Complex64f> x(8192);
    x[3] = {1, 0};
    // DivInverse leaves the forward transform unscaled, so the impulse at 3 gives bin k =
    // e^(-j2π·3k/8192). At k=4096 its real part is cos(3π) = -1.
    ASSERT_TRUE(quick.process(x.data(), 8192, FFT64f::Forward, FFT64f::DivInverse));
    for (int k : {0, 1, 100, 4096})
        EXPECT_NEAR(x[k].re, std::cos(2 * M_PI * 3 * k / 8192), 1e-12) << k;
}

// The server's planning: a plan usable at once, measured on another thread while
// transforms keep running on it, and right before and after the measured plan takes over.
TEST(Fft, BackgroundMeasuringReplacesAPlanInUse)
{
    // 7680 is not a power of two, so setCompositeSize is used for it.
    const int n = 7680; // 2^9 * 3 * 5, planned by no other test here
    vec::setFftPlanning(vec::FftPlanning::Background);
    FFT64f fft;
    const bool sized = fft.setCompositeSize(n);
    vec::setFftPlanning(vec::FftPlanning::Measure);
    ASSERT_TRUE(sized);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, runs{0};
    std::thread user([&] {
        std::vector<Complex64f> x(n);
        // Resetting runs to 0 after measuring makes the thread finish at least two more passes. So
        // at least one pass starts after measuring has ended and runs on the replacing plan.
        while (!done || runs < 2) {
            std::fill(x.begin(), x.end(), Complex64f{0, 0});
            x[7] = {1, 0};
            fft.process(x.data(), n, FFT64f::Forward, FFT64f::DivInverse);
            // An impulse at 7 through an unscaled forward transform gives re = cos(2π·7k/n) and im
            // = -sin(2π·7k/n) in every bin.
            for (int k : {0, 1, 1000, n - 1})
                if (std::fabs(x[k].re - std::cos(2 * M_PI * 7 * k / n)) > 1e-9
                    || std::fabs(x[k].im + std::sin(2 * M_PI * 7 * k / n)) > 1e-9)
                    ++failures;
            ++runs;
        }
    });
    vec::fftWaitForMeasuring();
    runs = 0;
    done = true;
    user.join();
    EXPECT_EQ(failures.load(), 0);

    vec::FftPlan<double> again;
    ASSERT_EQ(vec::fftPlan(n, false, again), vec::Ok);
    // After background measuring, the cache still returns a plan for this size.
    EXPECT_NE(again.id(), nullptr);
}
