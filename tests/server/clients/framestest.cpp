/*
 * Checks the spectrum and audio frame building blocks against expected bytes. It covers
 * float-to-byte spectrum compression with clamping, peak-holding reduction of a spectrum to fewer
 * points, 16-bit PCM payload writing, the 18-byte stream header round trip, and the histogram that
 * picks a buffering time from delays. Spectrum tests compare each path with a reference computed
 * here. Most other tests are tables of inputs and expected results, each traced case by case.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "histogramanalysis.h"
#include "pcmframe.h"
#include "spectrumcompress.h"
#include "streamframeheader.h"

namespace {

// One row of the compression table: the input, the byte expected out, and the value expected in
// the input array afterwards, since compress writes the clamped value back in place.
struct CompressCase {
    float in;
    int byte;
    float clampedTo;
};

TEST(SpectrumCompress, BytesAndClampingFollowTheDbTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each byte is qRound of the value clamped to [-140, 20], plus 30. For example, 25.3 clamps to
    // 20 and gives 50; -73.6 rounds to -74 and gives -44. NaN and -inf land on the floor, -140,
    // which gives -110, and +inf lands on the ceiling.
    const std::vector<CompressCase> cases = {
        {25.3f, 50, 20.0f},
        {20.0f, 50, 20.0f},
        {0.4f, 30, 0.4f},
        {0.5f, 31, 0.5f}, // halves round upward
        {-0.5f, 30, -0.5f},
        {-73.5f, -43, -73.5f},
        {-73.6f, -44, -73.6f},
        {-139.6f, -110, -139.6f},
        {-140.0f, -110, -140.0f},
        {-150.0f, -110, -140.0f},
        {nan, -110, -140.0f},
        {inf, 50, 20.0f},
        {-inf, -110, -140.0f},
    };
    std::vector<float> values;
    for (const CompressCase& c : cases)
        values.push_back(c.in);
    std::vector<signed char> out(values.size());
    SpectrumCompress::compress(values.data(), out.data(), static_cast<int>(values.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(out[i], cases[i].byte) << "input " << cases[i].in;
        // Checks that the input array itself now holds the clamped value, not only the byte.
        EXPECT_EQ(values[i], cases[i].clampedTo) << "input " << cases[i].in;
    }
}

// The byte is qRound(value) + 30 exactly as Qt rounds floats: around every half-way
// point of the range and at a spread of other values.
TEST(SpectrumCompress, RoundingIsQtsFloatRounding)
{
    std::vector<float> probes;
    // For each half-way point k+0.5 from -140.5 to 20.5, this steps 8 floats down and then
    // collects 16 consecutive floats. That gives 8 just below the tie and 8 from it upward, 162 x
    // 16 probes in all.
    for (int k = -141; k <= 20; ++k) {
        float x = static_cast<float>(k) + 0.5f;
        for (int i = 0; i < 8; ++i)
            x = std::nextafter(x, -1000.0f);
        for (int i = 0; i < 16; ++i, x = std::nextafter(x, 1000.0f))
            probes.push_back(x);
    }
    // The largest float below 0.5. Adding 0.5 to it in float arithmetic rounds up to 1, so it
    // catches a rounding done that way instead of as qRound does.
    probes.push_back(0.49999997f);
    // The product wraps modulo 2^32 as unsigned arithmetic. Taking it modulo 1000003 scatters i
    // over a fraction in [0, 1), which maps to values in [-140, 20).
    for (quint32 i = 0; i < 200000; ++i)
        probes.push_back(-140.0f + 160.0f * static_cast<float>((i * 2654435761u) % 1000003u) / 1000003.0f);
    // One at a time and all at once (blocks of several values take another path).
    std::vector<float> batch(probes);
    std::vector<signed char> bytes(batch.size());
    // The whole array goes through in one call. The loop below then sends each value alone, so
    // both paths must agree byte for byte and clamp in place alike.
    SpectrumCompress::compress(batch.data(), bytes.data(), static_cast<int>(batch.size()));
    for (size_t i = 0; i < probes.size(); ++i) {
        float value = probes[i];
        signed char out = 0;
        SpectrumCompress::compress(&value, &out, 1);
        const float clamped = std::min(20.0f, std::max(-140.0f, probes[i]));
        ASSERT_EQ(out, qRound(clamped) + 30) << std::hexfloat << probes[i];
        ASSERT_EQ(bytes[i], out) << std::hexfloat << probes[i];
        ASSERT_EQ(batch[i], value) << std::hexfloat << probes[i];
    }
}

// The reference: output i takes the peak of the inputs qRound(i*step) .. qRound((i+1)*step)-1.
std::vector<signed char> peaks(const std::vector<signed char>& in, int outCount)
{
    std::vector<signed char> out;
    // Shares use rounded fractional bounds. With 16384 inputs and 100 outputs the step is 163.84,
    // so output 0 takes inputs 0..163 and output 1 takes inputs 164..327. Each share is non-empty
    // because the step is at least 1.
    const double step = static_cast<double>(in.size()) / outCount;
    double pos = 0.0;
    for (int i = 0; i < outCount; ++i) {
        const int c = static_cast<int>(std::floor(pos + 0.5));
        pos += step;
        const int d = static_cast<int>(std::floor(pos + 0.5));
        out.push_back(*std::max_element(in.begin() + c, in.begin() + d));
    }
    return out;
}

TEST(SpectrumCompress, ReductionHoldsThePeakOfEachShareAndStaysInsideTheBuffers)
{
    std::vector<signed char> in(16384);
    // The values run over [-110, 50], the range compress produces, and the prime stride spreads
    // peaks unevenly across shares.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<signed char>(static_cast<int>((i * 7919u) % 161u) - 110);
    // The counts mix non-divisors of 16384, exact divisors, one less than the input size, and the
    // same size, where each output is its own input.
    for (int outCount : {100, 101, 333, 1000, 2048, 4095, 8192, 16383, 16384}) {
        // Exactly sized, so that AddressSanitizer sees any write past the end.
        std::vector<signed char> out(static_cast<size_t>(outCount));
        ASSERT_EQ(SpectrumCompress::resizeBuffer(in.data(), 16384, out.data(), outCount), outCount) << outCount;
        EXPECT_EQ(out, peaks(in, outCount)) << outCount;
    }

    std::vector<signed char> ramp(16384);
    // Every eighth input is a peak at index 3 mod 8. Reducing 16384 to 2048 gives shares of
    // exactly 8, so each share must contain one peak.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<signed char>(i % 8 == 3 ? 40 : -100);
    std::vector<signed char> out(2048);
    SpectrumCompress::resizeBuffer(ramp.data(), 16384, out.data(), 2048);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](signed char v) { return v == 40; })) << "peak of 8 inputs";
}

TEST(SpectrumCompress, ReductionRefusesGrowingAndEmptySizes)
{
    std::vector<signed char> in(16384, 1);
    std::vector<signed char> out(20000, 7);
    // A larger output than input is refused with -1 before anything is written, as the prefill of
    // 7 shows.
    EXPECT_EQ(SpectrumCompress::resizeBuffer(in.data(), 16384, out.data(), 20000), -1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](signed char v) { return v == 7; })) << "nothing written";
    EXPECT_EQ(SpectrumCompress::resizeBuffer(in.data(), 16384, out.data(), 0), -1);
    // Zero outputs, zero inputs and a null input are each refused with -1.
    EXPECT_EQ(SpectrumCompress::resizeBuffer(in.data(), 0, out.data(), 0), -1);
    EXPECT_EQ(SpectrumCompress::resizeBuffer(nullptr, 16, out.data(), 4), -1);
}

TEST(PcmFrame, SamplesBecomeLittleEndian16BitValues)
{
    const Complex sample{0.5, -0.25};
    uchar payload[4] = {};
    // With two channels each sample gives the real and then the imaginary part as 16-bit
    // little-endian values. Here 0.5 gives 16383 (FF 3F) and -0.25 gives -8191 (01 E0), 4 bytes in
    // all. One channel writes only the real part.
    ASSERT_EQ(PcmFrame::write(&sample, 1, 2, payload), 4);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(payload), 4), QByteArray::fromHex("FF3F01E0"));
    ASSERT_EQ(PcmFrame::write(&sample, 1, 1, payload), 2);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(payload), 2), QByteArray::fromHex("FF3F"));
}

TEST(PcmFrame, ConversionIsExactInsideFullScaleAndSaturatesOutside)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        qint16 value;
    } cases[] = {
        {0.0, 0}, {1.0, 32767}, {-1.0, -32767}, {0.5, 16383}, {-0.25, -8191}, {0.99999, 32766},
        {1.5, 32767}, {-1.5, -32768}, {1e300, 32767}, {-1e300, -32768}, {nan, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PcmFrame::toInt16(c.x), c.value) << c.x;
}

TEST(PcmFrame, OnePayloadCarriesAtMostThe16BitLength)
{
    // A payload length must fit 16 bits. At 4 bytes per sample, 16383 samples give 65532 bytes,
    // and at 2 bytes, 32767 samples give 65534. Longer input is cut to those counts.
    EXPECT_EQ(PcmFrame::maxSamples(2), 16383);
    EXPECT_EQ(PcmFrame::maxSamples(1), 32767);
    std::vector<Complex> samples(40000, Complex{0.1, 0.1});
    std::vector<uchar> payload(StreamFrameHeader::MaxPayload);
    EXPECT_EQ(PcmFrame::write(samples.data(), 40000, 2, payload.data()), 65532);
    EXPECT_EQ(PcmFrame::write(samples.data(), 40000, 1, payload.data()), 65534);
}

TEST(StreamFrameHeader, WritesEighteenLittleEndianBytesAndReadsThemBack)
{
    StreamFrameHeader header;
    header.type = StreamFrameHeader::Audio;
    header.receiver = 1;
    header.compressed = 1;
    header.channels = 2;
    header.fixed = 4;
    header.sequence = 0x1234;
    header.length = 0xABCD;
    uchar bytes[StreamFrameHeader::Size];
    // The 0xEE prefill shows that write sets all 18 bytes, the zero run included.
    std::fill(std::begin(bytes), std::end(bytes), 0xEE);
    header.write(bytes);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(bytes), 18), QByteArray::fromHex("0201000102043412" "0000000000000000" "CDAB"));

    StreamFrameHeader back;
    ASSERT_TRUE(StreamFrameHeader::read(bytes, 18, back));
    EXPECT_EQ(back.type, 2);
    EXPECT_EQ(back.sequence, 0x1234);
    EXPECT_EQ(back.length, 0xABCD);
    // One byte short of Size must fail to read.
    EXPECT_FALSE(StreamFrameHeader::read(bytes, 17, back));
}

TEST(HistogramAnalysis, TheHighestBandReachedByMoreThanThreePongsSetsTheBuffering)
{
    const struct {
        int slow;
        unsigned long slowMs;
        int expected;
    } cases[] = {
        {5, 320, 400}, {3, 320, 100}, {4, 320, 400}, {4, 99, 100}, {4, 950, 1000}, {4, 5000, 1000}, {0, 0, 100},
    };
    for (const auto& c : cases) {
        HistogramAnalysis histogram(10);
        for (int i = 0; i < 30; ++i)
            histogram.write(i < c.slow ? c.slowMs : 40);
        EXPECT_EQ(histogram.writeCount(), 30);
        EXPECT_EQ(histogram.max(), c.expected) << c.slow << " x " << c.slowMs << " ms";
        // After clear, the count is zero and the answer falls back to 100.
        histogram.clear();
        EXPECT_EQ(histogram.writeCount(), 0);
        EXPECT_EQ(histogram.max(), 100);
    }
}

TEST(HistogramAnalysis, TooFewBinsAnswer100AndNeverIndexPastTheEnd)
{
    // With no bands, any write answers 100. With three, 900 ms caps at the top band, 300.
    HistogramAnalysis none(0);
    none.write(500);
    EXPECT_EQ(none.max(), 100);
    HistogramAnalysis three(3);
    for (int i = 0; i < 5; ++i)
        three.write(900);
    EXPECT_EQ(three.max(), 300);
}

} // namespace
