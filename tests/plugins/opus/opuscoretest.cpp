/*
 * Google Test suite for OpusCore: parameter parsing and re-initialisation, PCM conversion,
 * frame-length checks on encode and decode, rate-limited warnings, round trips at every rate and
 * channel count, concurrent use, and behaviour when libopus calls are made to fail. Expected
 * warning texts are built from the signature strings below plus a numeric tag and a message, and
 * LogCapture compares them exactly. Tests open a FaultInjection::Scope before acting, so the
 * counters and failure switches they check cover only their own calls.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include <opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "faultinjection.h"
#include "logcapture.h"
#include "opuscore.h"
#include "opustestsupport.h"
#include "pcmconvert.h"
#include "tonefit.h"
#include "warningthrottle.h"

namespace {

// Expected messages begin with these signature strings, so changing the signature of an OpusCore
// method changes every text these tests compare.
const QString kProcess32f = QStringLiteral("virtual bool OpusCore::process32f(Complex*, quint8*, int, int&)");
const QString kProcess16s = QStringLiteral("virtual bool OpusCore::process16s(Complex*, quint8*, int, int&)");
const QString kDecode32f = QStringLiteral("virtual bool OpusCore::decode32f(quint8*, Complex*, int, int&)");
const QString kDecode16s = QStringLiteral("virtual bool OpusCore::decode16s(quint8*, Complex*, int, int&)");
const QString kSetParam = QStringLiteral("virtual void OpusCore::setParam(const QJsonObject&)");
const QString kSampleRate = QStringLiteral("void OpusCore::setSampleRate(int)");
const QString kChannels = QStringLiteral("void OpusCore::setChannels(int)");
const QString kTypeApp = QStringLiteral("void OpusCore::setTypeApp(const QString&)");
const QString kSetBitrate = QStringLiteral("void OpusCore::setBitrate(int)");
const QString kApplyParam = QStringLiteral("void OpusCore::applyParam()");
const QString kCtor = QStringLiteral("OpusCore::OpusCore(QObject*)");

using S = OpusTestSupport;

// Yields the object under the "Opus" key of param(), or an empty object when that key is missing
// or does not hold an object.
QJsonObject inner(const OpusCore& core)
{
    return core.param().value("Opus").toObject();
}

// A packet of one 10-ms frame made by libopus itself at 48 kHz stereo.
QByteArray libopusPacket(int frameSize)
{
    // frameSize counts samples per channel at 48 kHz, so 480 gives 10 ms and 960 gives 20 ms. The
    // PCM is interleaved left and right with the same sine in both channels.
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    std::vector<float> pcm(std::size_t(2 * frameSize));
    for (int i = 0; i < frameSize; ++i)
        pcm[std::size_t(2 * i)] = pcm[std::size_t(2 * i + 1)] = 0.4f * std::sin(0.13f * float(i));
    std::vector<unsigned char> out(4000);
    const int n = opus_encode_float(enc, pcm.data(), frameSize, out.data(), int(out.size()));
    opus_encoder_destroy(enc);
    // A failed encode returns a negative count, which this expectation reports.
    EXPECT_GT(n, 0);
    return QByteArray(reinterpret_cast<const char*>(out.data()), n);
}

quint8* bytes(QByteArray& b)
{
    // The decode entry points take a writable byte pointer, so the caller must pass a non-const
    // QByteArray.
    return reinterpret_cast<quint8*>(b.data());
}

} // namespace

TEST(OpusCore, FreshCoreIsDisabledStereo48kAudio64k)
{
    OpusCore core;
    EXPECT_TRUE(core.isValid());
    EXPECT_FALSE(core.enable());
    // A new core reports 48 kHz, stereo, the AUDIO application and 64 kbit/s under the "Opus" key.
    EXPECT_EQ(core.param(), S::json(R"({"Opus": {"SampleRate": 48000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 64000}})"));

    // The flag is for the host only: coding works whichever way it is set.
    const auto tone = S::stereoTone(48000, 960, 1000, 0.5, 400, 0.5);
    for (bool flag : {false, true, false}) {
        core.setEnable(flag);
        EXPECT_EQ(core.enable(), flag);
        // 960 samples in frames of 480 give two packets on the float path; decoding the first
        // shows the core still works with the flag set either way.
        QList<QByteArray> packets = S::encode(core, tone, 480, false);
        ASSERT_EQ(packets.size(), 2);
        int outLen = 0;
        std::vector<Complex> out(480);
        EXPECT_TRUE(core.decode32f(bytes(packets[0]), out.data(), packets[0].size(), outLen));
    }
}

// One row of the parameter table. It holds the JSON passed to setParam, the exact warnings
// expected, the number of re-initialisations (counted the same for encoder and decoder), and the
// bit rates sent to the encoder, in order.
struct ParamCase {
    const char* input;
    const char* expected;  // the inner object of param() afterwards
    QStringList warnings;
    int reinitialisations;
    QList<int> bitrateRequests;
};

TEST(OpusCoreParam, Table)
{
    const char* fresh = R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 64000})";
    // An accepted SampleRate or Channels re-initialises once and sends the current bit rate again,
    // even when the value is unchanged. A refused value warns and changes nothing. Bitrate never
    // re-initialises: it clamps to the range 500 to 512000, a fractional or string value becomes
    // 500, and an equal value sends nothing. A wrong top-level key warns, while a non-object
    // "Opus" value or an unknown inner key is ignored without a message.
    const QList<ParamCase> cases = {
        {R"({"Opus": {"SampleRate": 8000}})", R"({"SampleRate": 8000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 64000})", {}, 1, {64000}},
        {R"({"Opus": {"SampleRate": 48000}})", fresh, {}, 1, {64000}},
        {R"({"Opus": {"SampleRate": 8000.0}})", R"({"SampleRate": 8000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 64000})", {}, 1, {64000}},
        {R"({"Opus": {"SampleRate": 44100}})", fresh, {kSampleRate + " 247 Get error value sample rate"}, 0, {}},
        {R"({"Opus": {"SampleRate": null}})", fresh, {kSampleRate + " 247 Get error value sample rate"}, 0, {}},
        {R"({"Opus": {"Channels": 1}})", R"({"SampleRate": 48000, "Channels": 1, "TypeApp": "AUDIO", "Bitrate": 64000})", {}, 1, {64000}},
        {R"({"Opus": {"Channels": 3}})", fresh, {kChannels + " 259 Get error value channels"}, 0, {}},
        {R"({"Opus": {"Channels": "2"}})", fresh, {kChannels + " 259 Get error value channels"}, 0, {}},
        {R"({"Opus": {"TypeApp": "VOIP"}})", R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "VOIP", "Bitrate": 64000})", {}, 1, {64000}},
        {R"({"Opus": {"TypeApp": "LOWDELAY"}})", R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "LOWDELAY", "Bitrate": 64000})", {}, 1, {64000}},
        {R"({"Opus": {"TypeApp": "audio"}})", fresh, {kTypeApp + " 271 Get value is error"}, 0, {}},
        {R"({"Opus": {"TypeApp": 2049}})", fresh, {kTypeApp + " 271 Get value is error"}, 0, {}},
        {R"({"Opus": {"Bitrate": 64000}})", fresh, {}, 0, {}},
        {R"({"Opus": {"Bitrate": 100}})", R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 500})", {}, 0, {500}},
        {R"({"Opus": {"Bitrate": 1000000}})", R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 512000})", {}, 0, {512000}},
        {R"({"Opus": {"Bitrate": 96000.5}})", R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 500})", {}, 0, {500}},
        {R"({"Opus": {"Bitrate": "96000"}})", R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 500})", {}, 0, {500}},
        {R"({"Opus": {"Bitrate": 200000}})", R"({"SampleRate": 48000, "Channels": 2, "TypeApp": "AUDIO", "Bitrate": 200000})", {}, 0, {200000}},
        {R"({"opus": {"SampleRate": 8000, "Bitrate": 100}})", fresh, {kSetParam + " 206 Get param is error format"}, 0, {}},
        {R"({})", fresh, {kSetParam + " 206 Get param is error format"}, 0, {}},
        {R"({"Opus": 5})", fresh, {}, 0, {}},
        {R"({"Opus": {"Unknown": 1}})", fresh, {}, 0, {}},
        // Handled in a fixed order; a refused key does not stop the others, and one
        // accepted structural key re-initialises once, applying the bit rate again.
        {R"({"Opus": {"Bitrate": 32000, "TypeApp": "x", "Channels": 1, "SampleRate": 44100}})",
         R"({"SampleRate": 48000, "Channels": 1, "TypeApp": "AUDIO", "Bitrate": 32000})",
         {kSampleRate + " 247 Get error value sample rate", kTypeApp + " 271 Get value is error"}, 1, {32000, 32000}},
        {R"({"Opus": {"SampleRate": 16000, "Channels": 1, "TypeApp": "VOIP", "Bitrate": 24000}})",
         R"({"SampleRate": 16000, "Channels": 1, "TypeApp": "VOIP", "Bitrate": 24000})", {}, 1, {24000, 24000}},
    };
    for (const ParamCase& c : cases) {
        SCOPED_TRACE(c.input);
        OpusCore core;
        // The scope is opened after the core is built, so the constructor's own initialisation and
        // bit-rate call are not counted.
        FaultInjection::Scope faults;
        LogCapture log;
        core.setParam(S::json(c.input));
        EXPECT_EQ(inner(core), S::json(c.expected));
        EXPECT_EQ(log.warnings(), c.warnings);
        // count() covers every message type, so this also proves that nothing but the listed
        // warnings was written.
        EXPECT_EQ(log.count(), c.warnings.size());
        EXPECT_EQ(FaultInjection::encoderInits.load(), c.reinitialisations);
        EXPECT_EQ(FaultInjection::decoderInits.load(), c.reinitialisations);
        EXPECT_EQ(FaultInjection::bitrates(), c.bitrateRequests);
    }
}

TEST(OpusCoreParam, BitrateComparesTheValueBeforeClamping)
{
    OpusCore core;
    // The request of 100 is stored as 500 after clamping; it happens before the scope, so it is
    // not counted.
    core.setParam(S::json(R"({"Opus": {"Bitrate": 100}})"));
    FaultInjection::Scope faults;
    core.setParam(S::json(R"({"Opus": {"Bitrate": 200}})"));  // differs from 500, clamps to 500 again
    core.setParam(S::json(R"({"Opus": {"Bitrate": 500}})"));  // equal: nothing
    // Only the 200 request reached the encoder. It was compared unclamped against the stored 500,
    // while 500 itself matched and sent nothing.
    EXPECT_EQ(FaultInjection::bitrates(), QList<int>({500}));
    EXPECT_EQ(inner(core).value("Bitrate").toInt(), 500);
}

TEST(OpusCoreParam, ReinitialisingDiscardsHistoryEvenWithUnchangedValues)
{
    const auto tone = S::stereoTone(48000, 1440, 700, 0.5, 300, 0.5);
    OpusCore reference;
    // Packets from a fresh core with no coding history serve as the reference.
    const QList<QByteArray> fresh = S::encode(reference, tone, 480, false);

    OpusCore core;
    // Coding the same three 480-sample frames first leaves history in the encoder.
    S::encode(core, tone, 480, false);
    // A refused value leaves the coding state alone: the next frame still follows on.
    {
        LogCapture log;
        core.setParam(S::json(R"({"Opus": {"Channels": 3}})"));
    }
    // The first packet differs from the reference, showing the encoder state survived the refused
    // change.
    EXPECT_NE(S::encode(core, tone, 480, false).first(), fresh.first());
    // The same sample rate again still starts the codec afresh.
    core.setParam(S::json(R"({"Opus": {"SampleRate": 48000}})"));
    // All three packets match the reference, so the re-initialisation reset the encoder
    // completely.
    EXPECT_EQ(S::encode(core, tone, 480, false), fresh);
}

TEST(OpusCoreParam, SampleRateSetsTheFrameSize)
{
    const struct {
        int rate;
        int frame;
    } rates[] = {{8000, 80}, {12000, 120}, {16000, 160}, {24000, 240}, {48000, 480}};
    // The packet is coded at 48 kHz; decoding it at the core's rate yields one 10 ms frame of that
    // rate, for example 80 samples at 8 kHz.
    QByteArray packet48k = libopusPacket(480);
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        OpusCore core;
        core.setParam(QJsonObject{{"Opus", QJsonObject{{"SampleRate", r.rate}}}});
        std::vector<Complex> block(480);
        std::vector<quint8> out(1920);
        int outLen = 0;
        // Exactly one frame is the least that is coded.
        LogCapture log;
        // The one-short block is refused and its warning goes to the capture rather than the test
        // output.
        EXPECT_FALSE(core.process32f(block.data(), out.data(), r.frame - 1, outLen));
        EXPECT_TRUE(core.process32f(block.data(), out.data(), r.frame, outLen));
        std::vector<Complex> decoded(480);
        EXPECT_TRUE(core.decode32f(bytes(packet48k), decoded.data(), packet48k.size(), outLen));
        EXPECT_EQ(outLen, r.frame);
    }
}

TEST(OpusCoreConvert, Int16SaturatesAndMapsNaNToZero)
{
    // Values are scaled by 32767 and truncated toward zero: 0.99999 gives 32766.67 and becomes
    // 32766, 0.5 gives 16383.5 and becomes 16383, and 0.9 / 32767 becomes 0. Out-of-range values
    // and infinities clamp to ±32767, so -32768 is never produced.
    const struct {
        double in;
        qint16 out;
    } cases[] = {
        {1.0, 32767}, {-1.0, -32767}, {0.99999, 32766}, {-0.99999, -32766}, {0.0, 0},
        {0.5, 16383}, {-0.5, -16383}, {1.0 / 32767.0, 1}, {0.9 / 32767.0, 0},
        {1.0001, 32767}, {2.0, 32767}, {-2.0, -32767}, {1e300, 32767}, {-1e300, -32767},
        {std::numeric_limits<double>::infinity(), 32767},
        {-std::numeric_limits<double>::infinity(), -32767},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PcmConvert::toInt16(c.in), c.out) << c.in;
}

TEST(OpusCoreConvert, OverdrivenAndNaNInputReachTheEncoderSaturated)
{
    // Two fresh cores code identical PCM to identical packets, so equal packets show
    // that the overdriven block became full scale (not a wrapped negative value) and
    // NaN became silence.
    auto packetOf = [](double l, double r) {
        OpusCore core;
        std::vector<Complex> block(480, Complex{l, r});
        // Negating the even samples alternates the sign, so after clamping both blocks swing
        // between full positive and full negative scale.
        for (int i = 0; i < 480; i += 2)
            block[std::size_t(i)] = Complex{-l, -r};
        std::vector<quint8> out(1920);
        int outLen = 0;
        EXPECT_TRUE(core.process16s(block.data(), out.data(), 480, outLen));
        return QByteArray(reinterpret_cast<const char*>(out.data()), outLen);
    };
    // 1.7 and -3.0 must clip to exactly 1.0 and -1.0 for the packets to be equal.
    EXPECT_EQ(packetOf(1.7, -3.0), packetOf(1.0, -1.0));
    EXPECT_EQ(packetOf(std::nan(""), 0.0), packetOf(0.0, 0.0));
}

TEST(OpusCoreConvert, FloatDecodeIsUnscaledIntegerDecodeIsScaled)
{
    QByteArray packet = libopusPacket(480);
    OpusCore floatCore, intCore;
    std::vector<Complex> f(480), s(480);
    int nf = 0, ns = 0;
    ASSERT_TRUE(floatCore.decode32f(bytes(packet), f.data(), packet.size(), nf));
    ASSERT_TRUE(intCore.decode16s(bytes(packet), s.data(), packet.size(), ns));
    ASSERT_EQ(nf, 480);
    ASSERT_EQ(ns, 480);
    double peak = 0;
    for (int i = 0; i < 480; ++i) {
        for (double v : {s[std::size_t(i)].re, s[std::size_t(i)].im}) {
            // A 16-bit decode divided by 32767 must give a whole number when multiplied back.
            const double k = v * 32767.0;
            EXPECT_NEAR(k, std::round(k), 1e-6);
        }
        // The float path decodes the same packet on its own core and agrees with the 16-bit path
        // within two 16-bit steps.
        EXPECT_NEAR(f[std::size_t(i)].re, s[std::size_t(i)].re, 2.0 / 32767.0);
        EXPECT_NEAR(f[std::size_t(i)].im, s[std::size_t(i)].im, 2.0 / 32767.0);
        peak = std::max(peak, std::abs(f[std::size_t(i)].re));
    }
    // The peak bounds show the float output is in full-scale units rather than raw 16-bit numbers;
    // the source sine had amplitude 0.4.
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(peak, 1.0);
}

TEST(OpusCoreEncode, BlockLengths)
{
    // 2881 samples is one more than the 2880 the core accepts, which triggers the too-long
    // warning.
    const auto tone = S::stereoTone(48000, 2881, 1000, 0.5, 400, 0.5);
    for (bool int16 : {false, true}) {
        SCOPED_TRACE(int16 ? "process16s" : "process32f");
        const QString fn = int16 ? kProcess16s : kProcess32f;
        auto run = [&](OpusCore& core, int len, int& outLen) {
            std::vector<quint8> out(1920);
            Complex* src = const_cast<Complex*>(tone.data());
            return int16 ? core.process16s(src, out.data(), len, outLen)
                         : core.process32f(src, out.data(), len, outLen);
        };
        OpusCore core;
        LogCapture log;
        // -77 is a sentinel: every refused call must leave outLen untouched.
        int outLen = -77;
        EXPECT_FALSE(run(core, 2881, outLen));
        EXPECT_FALSE(run(core, 479, outLen));
        EXPECT_FALSE(run(core, -1, outLen));
        std::vector<quint8> out(1920);
        EXPECT_FALSE(int16 ? core.process16s(nullptr, out.data(), 480, outLen)
                           : core.process32f(nullptr, out.data(), 480, outLen));
        EXPECT_EQ(outLen, -77);
        // One warning is expected per refusal, in call order, with the offending length in the
        // text.
        EXPECT_EQ(log.warnings(), QStringList({fn + " srcLen more than can handle Opus: 2881",
                                               fn + " srcLen less than one Opus frame: 479",
                                               fn + " srcLen less than one Opus frame: -1",
                                               fn + " Null sample or packet buffer"}));

        // A long block codes its first frame only.
        std::vector<quint8> a(1920), b(1920);
        int lenA = 0, lenB = 0;
        OpusCore longBlock, oneFrame;
        Complex* src = const_cast<Complex*>(tone.data());
        // Two fresh cores coding from the same start mean that any difference between the packets
        // could only come from the samples after the first 480.
        ASSERT_TRUE(int16 ? longBlock.process16s(src, a.data(), 2880, lenA) : longBlock.process32f(src, a.data(), 2880, lenA));
        ASSERT_TRUE(int16 ? oneFrame.process16s(src, b.data(), 480, lenB) : oneFrame.process32f(src, b.data(), 480, lenB));
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(a.data()), lenA), QByteArray(reinterpret_cast<char*>(b.data()), lenB));
    }
}

struct DecodeErrorCase {
    const char* name;
    QByteArray packet;
    int length;      // passed as srcLen; kWhole: the packet's size
    bool nullSource;
    bool tooLong;    // expect the length warning rather than the decode error
};

// This sentinel length is never a real case; the loop replaces it with the packet's size.
constexpr int kWhole = std::numeric_limits<int>::min();

TEST(OpusCoreDecode, ErrorTable)
{
    const QByteArray twentyMs = libopusPacket(960);
    // Only the 5761-byte packet trips the length check, since 5760 bytes passes it and then fails
    // in libopus. The other rows are malformed packets, a zero or negative length, a null source,
    // and a 20 ms packet, which is refused because output is limited to one 10 ms frame.
    const QList<DecodeErrorCase> cases = {
        {"5761 bytes", QByteArray(5761, '\x55'), kWhole, false, true},
        {"5760 bytes of garbage", QByteArray(5760, '\x55'), kWhole, false, false},
        {"zero length", libopusPacket(480), 0, false, false},
        {"negative length", libopusPacket(480), -5, false, false},
        {"null packet", QByteArray(), 10, true, false},
        {"20 ms packet", twentyMs, kWhole, false, false},
        {"code 3 with no frames", QByteArray("\xFB\x00", 2), kWhole, false, false},
        {"code 1 with odd payload", QByteArray("\xF5\x01\x02\x03", 4), kWhole, false, false},
        {"frame longer than 1275 bytes", QByteArray(1300, '\x11').replace(0, 1, "\xF4"), kWhole, false, false},
    };
    for (bool int16 : {false, true}) {
        const QString fn = int16 ? kDecode16s : kDecode32f;
        // The numeric tags differ between the two decode paths, so each path has its own pair.
        const QString lengthTag = int16 ? " 171 " : " 107 ";
        const QString errorTag = int16 ? " 181 " : " 115 ";
        for (DecodeErrorCase c : cases) {
            SCOPED_TRACE(std::string(c.name) + (int16 ? " decode16s" : " decode32f"));
            OpusCore core;
            LogCapture log;
            // The output is prefilled with 9s; the check on its first entry shows that a failed
            // decode writes nothing.
            std::vector<Complex> out(480, Complex{9, 9});
            int outLen = -77;
            const int len = c.length == kWhole ? c.packet.size() : c.length;
            quint8* src = c.nullSource ? nullptr : bytes(c.packet);
            const bool ok = int16 ? core.decode16s(src, out.data(), len, outLen)
                                  : core.decode32f(src, out.data(), len, outLen);
            EXPECT_FALSE(ok);
            EXPECT_EQ(outLen, -77);
            EXPECT_EQ(out.front().re, 9.0);
            const QString expected = c.tooLong ? fn + lengthTag + "srcLen more than can handle Opus: " + QString::number(len)
                                               : fn + errorTag + "Error decode packet";
            EXPECT_EQ(log.warnings(), QStringList{expected});
            // A refused packet leaves the core usable.
            QByteArray good = libopusPacket(480);
            // A good packet decodes afterwards on the float path, whichever path refused the bad
            // one.
            EXPECT_TRUE(core.decode32f(bytes(good), out.data(), good.size(), outLen));
            EXPECT_EQ(outLen, 480);
        }
    }
}

TEST(OpusCoreDecode, HostilePacketsNeverWritePastOneFrame)
{
    // The fixed seed makes any failure repeat with the same packets.
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<int> lengthOf(0, 1600);
    std::uniform_int_distribution<int> byteOf(0, 255);
    LogCapture log;
    for (int channels : {2, 1}) {
        OpusCore core;
        core.setParam(QJsonObject{{"Opus", QJsonObject{{"Channels", channels}}}});
        const Complex guard{12345.0, -12345.0};
        // The 16 guard entries past the 480-sample frame must keep their value after every call,
        // failed or not.
        std::vector<Complex> out(480 + 16, guard);
        QByteArray packet;
        for (int i = 0; i < 6000; ++i) {
            packet.resize(lengthOf(rng));
            for (char& ch : packet)
                ch = char(byteOf(rng));
            int outLen = -1;
            // Odd iterations use the 16-bit path and even ones the float path, against one shared
            // decoder.
            const bool ok = (i & 1) ? core.decode16s(bytes(packet), out.data(), packet.size(), outLen)
                                    : core.decode32f(bytes(packet), out.data(), packet.size(), outLen);
            if (ok) {
                ASSERT_GE(outLen, 1);
                ASSERT_LE(outLen, 480);
                for (int k = 0; k < outLen; ++k)
                    ASSERT_TRUE(std::isfinite(out[std::size_t(k)].re) && std::isfinite(out[std::size_t(k)].im));
                if (channels == 1)
                    ASSERT_EQ(out[0].re, out[0].im);
            } else {
                // A failed decode must leave outLen at its prefilled -1.
                ASSERT_EQ(outLen, -1);
            }
            for (std::size_t k = 480; k < out.size(); ++k)
                ASSERT_EQ(out[k].re, guard.re);
        }
    }
}

TEST(OpusCoreDecode, WarningsFromPacketsAreRateLimited)
{
    OpusCore core;
    LogCapture log;
    std::vector<Complex> out(480);
    QByteArray bad("\xFB\x00", 2);
    const auto start = std::chrono::steady_clock::now();
    // 500 identical bad packets in a tight loop: the throttle lets through the first line plus at
    // most one per elapsed whole second.
    for (int i = 0; i < 500; ++i) {
        int outLen = 0;
        EXPECT_FALSE(core.decode32f(bytes(bad), out.data(), bad.size(), outLen));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    const int lines = log.warnings().filter("Error decode packet").size();
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 1 + int(seconds));
    // Each core has its own limit: a second core still reports its first bad packet.
    OpusCore other;
    int outLen = 0;
    EXPECT_FALSE(other.decode32f(bytes(bad), out.data(), bad.size(), outLen));
    EXPECT_EQ(log.warnings().filter("Error decode packet").size(), lines + 1);
}

// A length warning neither hides the next decode error nor is counted with it, and
// the other way round: each kind has its own limit and its own count.
TEST(OpusCoreDecode, LengthAndDecodeWarningsAreLimitedEachByItself)
{
    OpusCore core;
    LogCapture log;
    std::vector<Complex> out(480);
    QByteArray tooLong(5761, '\x55');
    QByteArray bad("\xFB\x00", 2);
    int outLen = 0;
    const auto sendLong = [&] { EXPECT_FALSE(core.decode32f(bytes(tooLong), out.data(), tooLong.size(), outLen)); };
    const auto sendBad = [&] { EXPECT_FALSE(core.decode32f(bytes(bad), out.data(), bad.size(), outLen)); };
    sendLong();
    sendBad();
    sendLong();
    sendLong();
    sendBad();
    // The pause is longer than the one-second interval, so the next warning of each kind passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    sendLong();
    sendBad();
    const QString length = kDecode32f + " 107 srcLen more than can handle Opus: 5761";
    const QString decode = kDecode32f + " 115 Error decode packet";
    // After the pause, each kind first reports how many of its own were held back (two length
    // warnings, one decode warning) and then the new warning.
    EXPECT_EQ(log.warnings(), QStringList({length, decode, kDecode32f + " Suppressed 2 similar warnings", length,
                                  kDecode32f + " Suppressed 1 similar warnings", decode}));
}

TEST(WarningThrottle, FirstPassesThenOnePerIntervalWithTheHeldBackCount)
{
    WarningThrottle throttle(1000);
    int suppressed = -1;
    // The first call always passes, with nothing suppressed.
    EXPECT_TRUE(throttle.allow(5000, suppressed));
    EXPECT_EQ(suppressed, 0);
    EXPECT_FALSE(throttle.allow(5000, suppressed));
    EXPECT_FALSE(throttle.allow(5500, suppressed));
    EXPECT_FALSE(throttle.allow(5999, suppressed));
    EXPECT_TRUE(throttle.allow(6000, suppressed));
    // The three calls at 5000, 5500 and 5999 were held back; 6000 is exactly one interval after
    // the last pass, so it passes.
    EXPECT_EQ(suppressed, 3);
    EXPECT_FALSE(throttle.allow(6001, suppressed));
    EXPECT_TRUE(throttle.allow(9000, suppressed));
    // 9000 passes after one held-back call, because the count restarts after each pass.
    EXPECT_EQ(suppressed, 1);
    EXPECT_TRUE(throttle.allow(10000, suppressed));
    // 10000 is one interval after 9000 and nothing was held in between, so the count is 0.
    EXPECT_EQ(suppressed, 0);
}

// Every supported rate and channel count, both sample paths: a tone comes back at its
// frequency and level once the codec delay has passed.
class OpusRoundTrip : public ::testing::TestWithParam<std::tuple<int, int, bool>>
{
};

TEST_P(OpusRoundTrip, ToneKeepsFrequencyAndLevel)
{
    const int rate = std::get<0>(GetParam());
    const int channels = std::get<1>(GetParam());
    const bool int16 = std::get<2>(GetParam());
    // 10 ms frames: 80 samples at 8 kHz, up to 480 at 48 kHz.
    const int frame = rate / 100;
    const double fL = 1000, aL = 0.5, fR = 400, aR = 0.3;

    OpusCore core;
    core.setParam(QJsonObject{{"Opus", QJsonObject{{"SampleRate", rate}, {"Channels", channels}}}});
    // One second of tone gives exactly 100 frames, and so 100 packets.
    const auto tone = S::stereoTone(rate, std::size_t(rate), fL, aL, fR, aR);
    const QList<QByteArray> packets = S::encode(core, tone, frame, int16);
    ASSERT_EQ(packets.size(), 100);
    std::vector<double> left, right;
    S::decode(core, packets, frame, int16, left, right);
    ASSERT_EQ(left.size(), std::size_t(rate));

    // Low-rate stereo spends fewer bits per channel (12 kHz stereo keeps about 18 dB);
    // a wrong frequency or a swapped channel leaves far more than the whole tone.
    const double maxResidualDb = -15.0;
    // The fit window runs from 0.2 s to 0.7 s, past the codec's start-up delay; at 48 kHz that is
    // samples 9600 to 33600.
    const std::size_t start = std::size_t(rate) / 5, count = std::size_t(rate) / 2;
    const ToneFit l(left, fL, rate, start, count);
    // The level must be within 1 dB of the input amplitude.
    EXPECT_NEAR(l.levelErrorDb(aL), 0.0, 1.0);
    EXPECT_LT(l.residualDb(), maxResidualDb);
    if (channels == 2) {
        const ToneFit r(right, fR, rate, start, count);
        EXPECT_NEAR(r.levelErrorDb(aR), 0.0, 1.0);
        EXPECT_LT(r.residualDb(), maxResidualDb);
    } else {
        // A mono core decodes into both outputs identically.
        EXPECT_EQ(left, right);
    }
}

// Five rates times two channel counts times two sample paths give 20 cases, with names such as
// 8000Hz_1ch_32f.
INSTANTIATE_TEST_SUITE_P(AllRates, OpusRoundTrip,
                         ::testing::Combine(::testing::Values(8000, 12000, 16000, 24000, 48000),
                                            ::testing::Values(1, 2), ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "Hz_" +
                                    std::to_string(std::get<1>(info.param)) + "ch_" +
                                    (std::get<2>(info.param) ? "16s" : "32f");
                         });

TEST(OpusCoreThreads, EncodeInOneThreadDecodeInAnother)
{
    OpusCore core;
    // The test starts from a high bit rate; the decode thread changes it later.
    core.setParam(S::json(R"({"Opus": {"Bitrate": 200000}})"));
    QList<QByteArray> packets;
    {
        OpusCore source;
        // The packets come from a separate core, so the core under test only decodes them.
        packets = S::encode(source, S::stereoTone(48000, 48000, 600, 0.5, 900, 0.5), 480, true);
    }
    const auto tone = S::stereoTone(48000, 4800, 1000, 0.5, 400, 0.5);
    std::atomic<bool> stop{false};
    std::atomic<int> encodeFailures{0}, decodeFailures{0}, encoded{0}, decoded{0};

    std::thread encoder([&] {
        std::vector<quint8> out(1920);
        std::size_t pos = 0;
        while (!stop) {
            int outLen = 0;
            Complex* src = const_cast<Complex*>(tone.data() + pos);
            if (!core.process32f(src, out.data(), 480, outLen))
                ++encodeFailures;
            ++encoded;
            // The tone has 4800 samples, ten steps of 480, so pos wraps exactly and a frame never
            // runs past the end.
            pos = (pos + 480) % tone.size();
        }
    });
    std::thread decoder([&] {
        std::vector<Complex> out(480);
        int i = 0;
        while (!stop) {
            QByteArray& p = packets[i % packets.size()];
            int outLen = 0;
            // A failed decode or a short one both count as failures.
            if (!core.decode32f(reinterpret_cast<quint8*>(p.data()), out.data(), p.size(), outLen) || outLen != 480)
                ++decodeFailures;
            ++decoded;
            // The thread that decodes also changes the bit rate and re-initialises
            // at the same settings, as the host may between frames.
            if (++i % 200 == 0)
                core.setParam(QJsonObject{{"Opus", QJsonObject{{"Bitrate", 32000 + (i % 7) * 16000}}}});
            if (i % 1000 == 0)
                core.setParam(S::json(R"({"Opus": {"SampleRate": 48000}})"));
        }
    });
    // Three seconds of concurrent use; the checks need no failures and more than 100 calls on each
    // side.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    encoder.join();
    decoder.join();
    EXPECT_EQ(encodeFailures.load(), 0);
    EXPECT_EQ(decodeFailures.load(), 0);
    EXPECT_GT(encoded.load(), 100);
    EXPECT_GT(decoded.load(), 100);
}

TEST(OpusCoreFaults, CreationFailureLeavesAnUnusableCoreInsteadOfEndingTheProgram)
{
    const struct {
        bool encoder;
        QStringList criticals;
    } cases[] = {
        {true, {kCtor + " 30 Opus encoder don't create", QString::fromLatin1(opus_strerror(OPUS_ALLOC_FAIL))}},
        {false, {kCtor + " 36 Opus decoder don't create", QString::fromLatin1(opus_strerror(OPUS_ALLOC_FAIL))}},
    };
    QByteArray good = libopusPacket(480);
    for (const auto& c : cases) {
        FaultInjection::Scope faults;
        (c.encoder ? FaultInjection::failEncoderCreate : FaultInjection::failDecoderCreate) = true;
        LogCapture log;
        OpusCore core;
        // The second critical line is libopus's own text for OPUS_ALLOC_FAIL.
        EXPECT_EQ(log.criticals(), c.criticals);
        EXPECT_FALSE(core.isValid());

        auto tone = S::stereoTone(48000, 480, 1000, 0.5, 400, 0.5);
        std::vector<quint8> packet(1920);
        std::vector<Complex> out(480);
        int outLen = -77;
        EXPECT_FALSE(core.process32f(tone.data(), packet.data(), 480, outLen));
        EXPECT_FALSE(core.process16s(tone.data(), packet.data(), 480, outLen));
        EXPECT_FALSE(core.decode32f(bytes(good), out.data(), good.size(), outLen));
        EXPECT_FALSE(core.decode16s(bytes(good), out.data(), good.size(), outLen));
        // outLen is still -77 after all four calls, so none of them wrote it.
        EXPECT_EQ(outLen, -77);
        // Parameters are still kept and reported; nothing touches a missing codec.
        core.setParam(S::json(R"({"Opus": {"SampleRate": 16000, "Bitrate": 32000}})"));
        EXPECT_EQ(inner(core).value("SampleRate").toInt(), 16000);
        EXPECT_EQ(inner(core).value("Bitrate").toInt(), 32000);
    }
}

TEST(OpusCoreFaults, ControlAndReinitialisationFailuresAreReportedAndTheCoreGoesOn)
{
    {
        FaultInjection::Scope faults;
        // The switch is set before construction, so the constructor's own bit-rate call fails.
        FaultInjection::failSetBitrate = true;
        LogCapture log;
        OpusCore core;
        EXPECT_EQ(log.criticals(), QStringList{kCtor + " 46 Opus control error"});
        // A failed control call still leaves a valid core.
        EXPECT_TRUE(core.isValid());
        core.setParam(S::json(R"({"Opus": {"Bitrate": 32000}})"));
        EXPECT_EQ(log.warnings(), QStringList{kSetBitrate + " 315 Opus control error"});
        EXPECT_EQ(inner(core).value("Bitrate").toInt(), 32000);
        FaultInjection::failSetBitrate = false;
        // With the switch cleared, one 480-sample frame codes to one packet.
        EXPECT_EQ(S::encode(core, S::stereoTone(48000, 480, 1000, 0.5, 400, 0.5), 480, false).size(), 1);
    }
    {
        OpusCore core;
        FaultInjection::Scope faults;
        FaultInjection::failEncoderInit = true;
        FaultInjection::failSetBitrate = true;
        FaultInjection::failDecoderInit = true;
        LogCapture log;
        core.setParam(S::json(R"({"Opus": {"TypeApp": "VOIP"}})"));
        // A failed encoder initialisation does not stop the bit-rate call or the decoder
        // initialisation; each failure logs its own critical line, in that order.
        EXPECT_EQ(log.criticals(), QStringList({kApplyParam + " 290 Encoder opus do not initialise with new params",
                                                 kApplyParam + " 293 Opus control error",
                                                 kApplyParam + " 297 Decoder opus do not initialise with new params"}));
        // The decoder initialisation is attempted exactly once even though the encoder's failed.
        EXPECT_EQ(FaultInjection::decoderInits.load(), 1);
        // The next accepted change re-initialises again.
        FaultInjection::Scope healthy;
        core.setParam(S::json(R"({"Opus": {"TypeApp": "VOIP"}})"));
        EXPECT_EQ(FaultInjection::encoderInits.load(), 1);
        // The core codes again on the 16-bit path after the healthy re-initialisation.
        EXPECT_EQ(S::encode(core, S::stereoTone(48000, 480, 1000, 0.5, 400, 0.5), 480, true).size(), 1);
    }
}
