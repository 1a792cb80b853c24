/*
 * Tests the spectrum analyser DspSpectrum and the ring buffer AccumulateBuffer. A spectrum is
 * produced by invoking the calculate slot directly and then copying size() dB values out with
 * read. The tests cover size rounding and levels against a -140 dB floor. They also cover which
 * samples a spectrum covers and how bad buffers and non-finite samples are refused. The rest
 * covers the thread that emits readyRead while open, and storage that release frees and open makes
 * again.
 */
#include <gtest/gtest.h>

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "accumulatebuffer.h"
#include "dspspectrum.h"
#include "messagecatcher.h"
#include "window32f.h"

namespace {

// 20·log10(1e-7) = -140, the exact level every bin of an all-zero block must read.
const float FloorDb = 20.0f * std::log10(1e-7f);

void calculate(DspSpectrum& s)
{
    // DirectConnection runs the slot synchronously on this thread, so the spectrum is ready on
    // return without an event loop or the analyser's own thread.
    ASSERT_TRUE(QMetaObject::invokeMethod(&s, "calculate", Qt::DirectConnection));
}

std::vector<float> spectrumOf(DspSpectrum& s)
{
    // Reads exactly size() values, the only length read accepts.
    calculate(s);
    std::vector<float> v(static_cast<size_t>(s.size()));
    s.read(v.data(), s.size());
    return v;
}

std::vector<Complex> tone(double cyclesPerSample, int n, double amplitude = 1.0)
{
    std::vector<Complex> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        x[k] = {amplitude * std::cos(2 * M_PI * cyclesPerSample * k), amplitude * std::sin(2 * M_PI * cyclesPerSample * k)};
    return x;
}

int argMax(const std::vector<float>& v)
{
    return int(std::max_element(v.begin(), v.end()) - v.begin());
}

} // namespace

TEST(AccumulateBuffer, KeepsTheNewestInTimeOrder)
{
    // Capacity is the asked size rounded up to a power of two, at least 64: 0 gives 64, 65 gives
    // 128, 1000 gives 1024.
    struct { int asked, capacity; } sizes[] = {{0, 64}, {64, 64}, {65, 128}, {1000, 1024}, {16384, 16384}};
    for (const auto& row : sizes) {
        AccumulateBuffer<Complex> b(row.asked);
        EXPECT_EQ(b.size(), row.capacity) << row.asked;
    }

    // Asking for 16 gives 64 slots; writing 40 then 50 samples (values 0..89) keeps the newest 64,
    // which read back oldest first as 26..89.
    AccumulateBuffer<Complex> b(16);
    std::vector<Complex> in(100);
    for (int i = 0; i < 100; ++i)
        in[i] = {double(i), -double(i)};
    b.write(in.data(), 40);
    b.write(in.data() + 40, 50);
    std::vector<Complex> out(64);
    b.read(out.data(), 64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out[i].re, 26.0 + i) << i;
    b.read(out.data(), 10);
    EXPECT_EQ(out[0].re, 26.0) << "a short read starts at the oldest";

    b.write(in.data(), 0);
    b.write(in.data(), -5);
    b.read(out.data(), 64);
    EXPECT_EQ(out[63].re, 89.0) << "empty and negative writes change nothing";

    b.setSize(64); // same capacity: zeroed, write index 0
    b.read(out.data(), 64);
    EXPECT_EQ(out[63].re, 0.0);
}

TEST(AccumulateBuffer, RefusesMoreThanItHolds)
{
    MessageCatcher log;
    AccumulateBuffer<Complex> b(64);
    std::vector<Complex> in(65, Complex{1, 1});
    // 65 samples exceed the 64 slots: the write warns and stores nothing, and the read warns and
    // leaves the destination filled with 7.
    b.write(in.data(), 65);
    EXPECT_TRUE(warnsWith(log.last(), "void AccumulateBuffer<T>::write(T*, int) [with T = Norlund::complex<double>]",
        "Input buffer is more than allowed."))
        << log.last().toStdString();
    std::vector<Complex> out(65, Complex{7, 7});
    b.read(out.data(), 65);
    EXPECT_TRUE(warnsWith(log.last(), "void AccumulateBuffer<T>::read(T*, int) [with T = Norlund::complex<double>]",
        "Input buffer is more than allowed."))
        << log.last().toStdString();
    EXPECT_EQ(out[0].re, 7.0);
    b.read(out.data(), 64);
    EXPECT_EQ(out[0].re, 0.0) << "the refused write stored nothing";
}

TEST(Spectrum, SizeRoundsUpToAPowerOfTwo)
{
    DspSpectrum s;
    // The default size of 32768 is also the cap, so 40000 and 65536 give 32768, while 3 rounds up
    // to 4.
    EXPECT_EQ(s.size(), 32768);
    struct { int asked, size; } table[] = {
        {16384, 16384}, {1000, 1024}, {40000, 32768}, {65536, 32768}, {32, 32}, {20000, 32768}, {3, 4}, {16384, 16384},
    };
    for (const auto& row : table) {
        s.setSize(row.asked);
        EXPECT_EQ(s.size(), row.size) << row.asked;
    }
}

// A zero band reads -140 dB; DC peaks at N/2; a tone on a bin centre reads 0 dB at
// N/2 + bin, a negative one at N/2 - bin.
TEST(Spectrum, LevelsAndBins)
{
    DspSpectrum s;
    const int n = 16384;
    s.setSize(n);
    std::vector<float> v = spectrumOf(s);
    for (float x : v)
        ASSERT_EQ(x, FloorDb);
    EXPECT_NEAR(FloorDb, -140.0f, 1e-4f);

    std::vector<Complex> dc(n, Complex{0.5, 0.0});
    s.write(dc.data(), n);
    v = spectrumOf(s);
    EXPECT_EQ(argMax(v), n / 2);
    // A constant 0.5 puts all its power in the centre bin, about 20·log10(0.5) = -6.02 dB.
    EXPECT_NEAR(v[n / 2], 20 * std::log10(0.5), 0.05);

    // Bin -8191 lands on index 1; for bin 1000 the peak is at 9192, and a quarter band away, at
    // (9192 + 4096) % 16384 = 13288, the level must be below -100 dB.
    for (int bin : {1000, -1000, 37, -8191}) {
        std::vector<Complex> x = tone(double(bin) / n, n);
        s.write(x.data(), n);
        v = spectrumOf(s);
        EXPECT_EQ(argMax(v), n / 2 + bin) << bin;
        EXPECT_NEAR(v[n / 2 + bin], 0.0, 0.02) << bin;
        EXPECT_LT(v[(n / 2 + bin + n / 4) % n], -100.0f) << bin;
    }
}

// White noise reads at its power times the window's noise bandwidth over N^2.
TEST(Spectrum, WhiteNoiseLevel)
{
    const int n = 4096;
    DspSpectrum s;
    s.setSize(n);
    // The expectation is built from a Blackman-Nuttall table of the same length, the window the
    // analyser's level is taken to follow.
    Window32f w;
    w.setWindow(Window32f::BlackmanNuttall, n);
    double sumSquares = 0;
    for (int i = 0; i < n; ++i)
        sumSquares += double(w.table()[i]) * w.table()[i];
    const double sigma = 0.01; // per component: power 2 sigma^2 per sample
    // Sigma 0.01 gives each sample power 2e-4; times the sum of squared window values and over N²
    // this is the expected mean level per bin.
    const double expected = 10 * std::log10(2 * sigma * sigma * sumSquares / (double(n) * n));

    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, sigma);
    double mean = 0;
    const int frames = 40;
    for (int f = 0; f < frames; ++f) {
        std::vector<Complex> x(static_cast<size_t>(n));
        for (auto& c : x)
            c = {g(rng), g(rng)};
        s.write(x.data(), n);
        std::vector<float> v = spectrumOf(s);
        // Levels are averaged as linear powers over 40 frames and all N bins before converting
        // back to dB.
        for (float d : v)
            mean += std::pow(10.0, d / 10.0);
    }
    EXPECT_NEAR(10 * std::log10(mean / (double(frames) * n)), expected, 0.2);
}

// Each spectrum covers the newest N samples; with N = 32 those are the oldest 32 of
// the 64 the buffer keeps. A same-size setSize keeps the samples, a new size zeroes.
TEST(Spectrum, WhichSamplesASpectrumCovers)
{
    DspSpectrum s;
    s.setSize(32);
    // 4 cycles in 32 samples is bin 4, index 16 + 4, so a peak there shows the silence written
    // after it was not what was analysed.
    std::vector<Complex> x = tone(4.0 / 32, 32);
    s.write(x.data(), 32);
    std::vector<Complex> silence(32);
    s.write(silence.data(), 32);
    std::vector<float> v = spectrumOf(s);
    ASSERT_EQ(v.size(), 32u);
    EXPECT_EQ(argMax(v), 16 + 4);

    s.setSize(16384);
    std::vector<Complex> a = tone(100.0 / 16384, 10000), b = tone(100.0 / 16384, 10000);
    s.write(a.data(), 10000);
    s.write(b.data(), 10000);
    s.setSize(16384);
    v = spectrumOf(s);
    EXPECT_EQ(argMax(v), 8192 + 100) << "the same size keeps the samples";
    std::vector<Complex> big(20000, Complex{1, 0});
    s.write(big.data(), 20000);
    v = spectrumOf(s);
    EXPECT_EQ(argMax(v), 8192 + 100) << "a block longer than the buffer is skipped";
    // A new size clears the buffer, so bin 0 reads the floor.
    s.setSize(8192);
    v = spectrumOf(s);
    EXPECT_EQ(v[0], FloorDb);
}

TEST(Spectrum, ReadRefusesWrongBuffers)
{
    MessageCatcher log;
    DspSpectrum s;
    s.setSize(16384);
    std::vector<float> v(16384, 3.0f);
    // A length other than size() warns and writes nothing, so the 3.0 fill stays.
    s.read(v.data(), 8192);
    EXPECT_TRUE(warnsWith(log.last(), "void DspSpectrum::read(Real32f*, int)", " Incorrect input buffer length."))
        << log.last().toStdString();
    EXPECT_EQ(v[0], 3.0f);
    s.read(nullptr, 16384);
    EXPECT_TRUE(warnsWith(log.last(), "void DspSpectrum::read(Real32f*, int)", " Incorrect input buffer."))
        << log.last().toStdString();
}

TEST(Spectrum, NonFiniteSamplesDoNotSpoilTheSpectrum)
{
    DspSpectrum s;
    s.setSize(1024);
    std::vector<Complex> x = tone(0.25, 1024);
    x[5] = {std::nan(""), 0};
    x[6] = {0, std::numeric_limits<double>::infinity()};
    s.write(x.data(), 1024);
    for (float d : spectrumOf(s))
        ASSERT_TRUE(std::isfinite(d));
}

// While open the thread signals about 30 spectra a second, with or without samples;
// closing stops it. Writers, resizers and readers may run meanwhile.
TEST(Spectrum, ThreadSignalsEveryFrameUntilClosed)
{
    DspSpectrum s;
    s.setSize(16384);
    std::atomic<int> frames {0};
    // A functor connected without a context object runs in the emitting thread, here the
    // analyser's own, which is why the counter is atomic.
    QObject::connect(&s, &DspSpectrum::readyRead, [&] { ++frames; });
    // A second open must neither start a second thread nor raise the signal rate.
    s.open();
    s.open();
    EXPECT_TRUE(s.isOpen());
    std::atomic<bool> stop {false};
    // For one second the writer and the resizer, which switches between 4096 and 16384, run
    // against the reader loop below.
    std::thread writer([&] {
        std::vector<Complex> x = tone(0.1, 2048);
        while (!stop) {
            s.write(x.data(), 2048);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread resizer([&] {
        for (int i = 0; i < 10 && !stop; ++i) {
            s.setSize(i % 2 ? 4096 : 16384);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> v(32768);
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
        // Reads at the current size; v holds 32768 floats, enough for any size.
        s.read(v.data(), s.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    writer.join();
    resizer.join();
    s.close();
    const int counted = frames;
    EXPECT_GE(counted, 15) << "about 30 a second even on a loaded machine";
    EXPECT_LE(counted, 32);
    EXPECT_FALSE(s.isOpen());
    // Waiting 100 ms after close would catch a late signal from a thread still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(frames, counted) << "no spectrum after close";
    // Closing an already closed analyser must do no harm.
    s.close();

    // Reopened, it starts again from an empty buffer.
    DspSpectrum idle;
    idle.setSize(64);
    std::atomic<int> idleFrames {0};
    QObject::connect(&idle, &DspSpectrum::readyRead, [&] { ++idleFrames; });
    idle.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    idle.close();
    EXPECT_GE(idleFrames, 2) << "no samples are needed to signal";
    std::vector<float> w(64);
    idle.read(w.data(), 64);
    EXPECT_EQ(w[10], FloorDb);
}

// An analyser that is seldom open gives its storage back; opening makes it again at
// the size set meanwhile.
TEST(Spectrum, ReleasedStorageComesBackOnOpen)
{
    DspSpectrum s;
    s.setSize(16384);
    // Storage holds more than the sample buffer alone, so the byte count exceeds N complex values.
    EXPECT_GT(s.storageBytes(), 16384 * sizeof(Complex));
    s.release();
    EXPECT_EQ(s.storageBytes(), 0u);

    std::vector<float> v(1024, 5.0f);
    s.setSize(1024);
    EXPECT_EQ(s.size(), 1024);
    EXPECT_EQ(s.storageBytes(), 0u) << "a size change alone makes nothing";
    std::vector<Complex> x = tone(0.25, 1024);
    s.write(x.data(), 1024); // nowhere to keep it
    // With no storage the calculated spectrum is an empty band, and read still fills all 1024
    // values.
    calculate(s);
    s.read(v.data(), 1024);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float d) { return d == FloorDb; })) << "an empty band";

    // Opening makes the storage at the size set meanwhile, and close keeps it, so the next write
    // is stored.
    s.open();
    s.close();
    EXPECT_GT(s.storageBytes(), 1024 * sizeof(Complex));
    s.write(x.data(), 1024);
    // A tone at 0.25 of 1024 is bin 256, index 512 + 256.
    EXPECT_EQ(argMax(spectrumOf(s)), 512 + 256);

    s.release();
    s.open(); // released while open would pull the arrays from under the thread
    // release while open is ignored, so the storage is still there until close.
    s.release();
    EXPECT_GT(s.storageBytes(), 0u);
    s.close();
}
