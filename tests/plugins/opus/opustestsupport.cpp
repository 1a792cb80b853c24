/*
 * Helpers that drive a codec core over whole signals. json parses text and fails the running test
 * on a parse error; stereoTone builds a two-channel sine with the left tone in re and the right
 * tone in im. encode cuts a signal into frames and collects one packet per frame, and decode feeds
 * packets back and appends each frame's output to separate left and right vectors, so the two are
 * used as a pair around a core.
 */
#include "opustestsupport.h"

#include <gtest/gtest.h>

#include <cmath>

#include "codeccoreabstract.h"

QJsonObject OpusTestSupport::json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // An invalid text fails the test but still returns the object of the empty document.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.object();
}

std::vector<Complex> OpusTestSupport::stereoTone(double rate, std::size_t count, double left,
                                                 double aL, double right, double aR)
{
    std::vector<Complex> out(count);
    for (std::size_t n = 0; n < count; ++n) {
        out[n].re = aL * std::sin(2.0 * M_PI * left * double(n) / rate);
        out[n].im = aR * std::sin(2.0 * M_PI * right * double(n) / rate);
    }
    return out;
}

QList<QByteArray> OpusTestSupport::encode(CodecCoreAbstract& core, const std::vector<Complex>& signal,
                                          int frameSize, bool int16)
{
    QList<QByteArray> packets;
    // 1920 bytes: 480 samples × 2 channels × 2 bytes of 16-bit output.
    std::vector<quint8> out(2 * 2 * 480);
    // Only whole frames are coded: for 1000 samples and frameSize 480 the loop codes two frames
    // and drops the last 40 samples.
    for (std::size_t pos = 0; pos + std::size_t(frameSize) <= signal.size(); pos += std::size_t(frameSize)) {
        int outLen = 0;
        // The core's process calls take a non-const pointer, though they only read the input here.
        Complex* src = const_cast<Complex*>(signal.data() + pos);
        const bool ok = int16 ? core.process16s(src, out.data(), frameSize, outLen)
                              : core.process32f(src, out.data(), frameSize, outLen);
        EXPECT_TRUE(ok) << "frame at " << pos;
        // Stops at the first failing frame; the packets coded before it are still returned.
        if (!ok)
            break;
        EXPECT_GT(outLen, 0);
        // A packet must be no larger than the same frame as raw 16-bit stereo, 4 bytes per sample.
        EXPECT_LE(outLen, 2 * 2 * frameSize);
        packets << QByteArray(reinterpret_cast<const char*>(out.data()), outLen);
    }
    return packets;
}

void OpusTestSupport::decode(CodecCoreAbstract& core, const QList<QByteArray>& packets, int frameSize,
                             bool int16, std::vector<double>& left, std::vector<double>& right)
{
    std::vector<Complex> out(static_cast<std::size_t>(frameSize));
    for (const QByteArray& p : packets) {
        // Starts at -1 so a decoder that never sets it fails the length check.
        int outLen = -1;
        quint8* src = reinterpret_cast<quint8*>(const_cast<char*>(p.constData()));
        const bool ok = int16 ? core.decode16s(src, out.data(), p.size(), outLen)
                              : core.decode32f(src, out.data(), p.size(), outLen);
        EXPECT_TRUE(ok);
        // On failure, the samples already appended stay in left and right.
        if (!ok)
            return;
        EXPECT_EQ(outLen, frameSize);
        for (int i = 0; i < outLen; ++i) {
            left.push_back(out[std::size_t(i)].re);
            right.push_back(out[std::size_t(i)].im);
        }
    }
}
