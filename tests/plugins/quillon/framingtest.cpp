// Command frames, the stream parser and the automatic preamplifier, without a bridge.
#include <QByteArray>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "autopreamp.h"
#include "fakeengine.h"
#include "logcatcher.h"
#include "quilloncommandframe.h"
#include "quillonparser.h"

namespace {

// Decodes a hex literal into raw bytes, so the expected frames below can be written as readable
// hex.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// --- command frames ---

TEST(CommandFrame, BytesOfEachCommand)
{
    using C = QuillonCommandFrame;
    // Every frame is five 0x55 bytes, 0x01, a command byte (01 frequency, 02 control, 03 ADC
    // register, 04 attenuator) and then the 32-bit argument low byte first, so 0x000B0008 goes out
    // as 08 00 0b 00 and 63 as 3f 00 00 00.
    struct Case {
        QuillonCommandCode code;
        quint32 argument;
        const char* bytes;
    } cases[] = {
        {QuillonCommandCode::Frequency, C::frequencyWord(7100000), "5555555555" "01" "01" "aaaaca0e"},
        {QuillonCommandCode::Frequency, C::frequencyWord(1800000), "5555555555" "01" "01" "0000c003"},
        {QuillonCommandCode::Attenuator, 0, "5555555555" "01" "04" "00000000"},
        {QuillonCommandCode::Attenuator, 63, "5555555555" "01" "04" "3f000000"},
        {QuillonCommandCode::AdcRegister, 0x25C0, "5555555555" "01" "03" "c0250000"},
        {QuillonCommandCode::Control, 0x000B0008, "5555555555" "01" "02" "08000b00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(C::make(c.code, c.argument).toHex(), hex(c.bytes).toHex());
}

TEST(CommandFrame, ControlWordBits)
{
    QuillonCommandFrame::Control c;
    c.rateId = 8;
    c.bypass = true;
    c.sixteenBit = true;
    c.started = true;
    // rateId fills the low bits and the three flags together add 0x000B0000; adcReset alone is bit
    // 31 and spiMode bit 30, so spiMode with rate 3 gives 0x40000003.
    EXPECT_EQ(QuillonCommandFrame::controlWord(c), 0x000B0008u);
    QuillonCommandFrame::Control reset;
    reset.adcReset = true;
    EXPECT_EQ(QuillonCommandFrame::controlWord(reset), 0x80000000u);
    QuillonCommandFrame::Control spi;
    spi.spiMode = true;
    spi.rateId = 3;
    EXPECT_EQ(QuillonCommandFrame::controlWord(spi), 0x40000003u);
}

// The product is truncated toward zero and only its low 32 bits are sent: the phase
// word wraps at the 122.88 MHz clock.
TEST(CommandFrame, FrequencyWordTruncatesAndWraps)
{
    // Each word is hz × 2^32 / 122880000: 1800000 gives 0.0146484375 × 2^32 = 62914560 =
    // 0x03C00000; 122879999 gives 2^32 − 34.95, truncated to 2^32 − 35 = 0xFFFFFFDD; −5 gives
    // −174.76, truncated to −174 and sent as 2^32 − 174 = 0xFFFFFF52.
    const struct {
        double hz;
        quint32 word;
    } cases[] = {
        {0, 0},
        {1800000, 0x03C00000},
        {7100000, 0x0ECAAAAA},
        {55000001, 0x72955578},
        {122879999, 0xFFFFFFDD},
        {122880000, 0},             // the clock itself
        {130000000, 0x0ED55555},    // alias at 7.12 MHz
        {144300000, 0x2CA00000},    // alias at 21.42 MHz
        {21420000, 0x2CA00000},
        {245760000, 0},             // twice the clock
        {-5, 0xFFFFFF52},           // below zero wraps from the top
        {3e17, 0},                  // beyond 64 bits: still the low 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuillonCommandFrame::frequencyWord(c.hz), c.word) << qint64(c.hz);
}

// --- stream parser ---

class ParserTest : public ::testing::Test
{
protected:
    // The ring holds 65536 bytes, and the engine is opened before any test feeds bytes.
    ParserTest() : ring(1u << 16), parser(&ring, &engine, &preamp) { engine.open(); }

    // One packet: `preamble` 0x55, marker, spare, peak word, pairs (padded with zeros).
    static QByteArray packet(bool sixteen, int preamble, quint16 peak, const std::vector<std::pair<int, int>>& pairs)
    {
        QByteArray p(preamble, char(0x55));
        p += char(0x01);
        p += char(0x7E);
        p += char(peak & 0xFF);
        p += char(peak >> 8);
        // The payload is 504 bytes in either mode (126 pairs of 2-byte values or 84 pairs of
        // 3-byte values), so with 4 preamble bytes a packet is 4 + 4 + 504 = 512 bytes.
        const int width = sixteen ? 2 : 3;
        const int count = sixteen ? 126 : 84;
        for (int k = 0; k < count; ++k) {
            const auto v = k < int(pairs.size()) ? pairs[std::size_t(k)] : std::make_pair(0, 0);
            // Values go low byte first and keep only their low `width` bytes, so −1 in 24-bit mode
            // becomes ff ff ff and the parser must sign-extend it.
            for (int value : {v.first, v.second})
                for (int i = 0; i < width; ++i)
                    p += char((quint32(value) >> (8 * i)) & 0xFF);
        }
        return p;
    }

    // Pair n is (n, −n) and n counts on across packets, so any lost, doubled or reordered sample
    // shows in the values.
    static QByteArray stream(bool sixteen, int packets, int first = 0)
    {
        QByteArray s;
        int n = first;
        for (int k = 0; k < packets; ++k) {
            std::vector<std::pair<int, int>> pairs;
            for (int i = 0; i < (sixteen ? 126 : 84); ++i, ++n)
                pairs.push_back({n, -n});
            s += packet(sixteen, 4, 0, pairs);
        }
        return s;
    }

    void feed(const QByteArray& bytes) { parser.parse(bytes.constData(), bytes.size()); }

    RingBufferEvent<char> ring;
    FakeEngine engine;
    AutoPreamp preamp;
    QuillonParser parser;
};

// A 512-sample block needs 7 packets in 24-bit mode (6 give 504, 7 give 588) and 5 in 16-bit mode
// (4 give 504, 5 give 630), so it must appear only with the last packet.
TEST_F(ParserTest, FirstBlockArrivesInTheSeventhOrFifthPacket)
{
    for (bool sixteen : {false, true}) {
        engine.clearSamples();
        parser.reset();
        parser.set16bitMode(sixteen);
        const int packets = sixteen ? 5 : 7;
        const QByteArray s = stream(sixteen, packets);
        const int packetSize = s.size() / packets;
        feed(s.left(packetSize * (packets - 1)));
        EXPECT_EQ(engine.blocks, 0) << sixteen;
        feed(s.mid(packetSize * (packets - 1)));
        ASSERT_EQ(engine.blocks, 1) << sixteen;
        EXPECT_EQ(engine.lastCount, 512);
        EXPECT_EQ(engine.lastReceiver, 0);
        EXPECT_TRUE(engine.secondBlockNull);
        const QVector<Complex> s0 = engine.samples();
        // Full scale is 2^23 − 1 or 2^15 − 1, so sample n reads n / 8388607 or n / 32767.
        const double scale = sixteen ? 1.0 / 32767.0 : 1.0 / 8388607.0;
        for (int n : {0, 1, 255, 511}) {
            EXPECT_NEAR(s0[n].re, n * scale, 1e-12) << n;
            EXPECT_NEAR(s0[n].im, -n * scale, 1e-12) << n;
        }
    }
}

TEST_F(ParserTest, SampleValuesAndScale)
{
    // The first case shows that the most negative code is not clamped (−8388608 / 8388607 is just
    // below −1); the last applies the −6 dB coefficient 10^(−6/20) ≈ 0.501187 to a full-scale
    // sample.
    struct Case {
        bool sixteen;
        int i, q;
        double factor;
        double re, im;
    } cases[] = {
        {false, 8388607, -8388608, 1.0, 1.0, -8388608.0 / 8388607.0},
        {true, 1, -1, 1.0, 1.0 / 32767, -1.0 / 32767},
        {true, 32767, -32768, 2.0, 2.0, -2.0 * 32768 / 32767},
        {false, 8388607, 0, std::pow(10.0, -6.0 / 20.0), 0.501187, 0.0},
    };
    for (const Case& c : cases) {
        engine.clearSamples();
        parser.reset();
        parser.set16bitMode(c.sixteen);
        parser.setPreampCoeff(c.factor);
        QByteArray s;
        for (int k = 0; k < (c.sixteen ? 5 : 7); ++k)
            s += packet(c.sixteen, 4, 0, {{c.i, c.q}});
        feed(s);
        ASSERT_EQ(engine.blocks, 1);
        EXPECT_NEAR(engine.samples()[0].re, c.re, 1e-6);
        EXPECT_NEAR(engine.samples()[0].im, c.im, 1e-6);
    }
}

// 16-bit mode accepts 3 preamble bytes but not 2; 24-bit mode needs 4, and with only 3 it logs
// "None SYNC" once instead of waiting silently.
TEST_F(ParserTest, PreambleLengthRules)
{
    LogCatcher log;
    struct Case {
        bool sixteen;
        int preamble;
        bool accepted;
        bool noSync;
    } cases[] = {
        {true, 3, true, false},  {true, 2, false, false}, {false, 4, true, false},
        {false, 3, false, true}, {true, 10, true, false}, {false, 10, true, false},
    };
    for (const Case& c : cases) {
        log.clear();
        parser.reset();
        parser.set16bitMode(c.sixteen);
        QByteArray head(c.preamble, char(0x55));
        head += char(0x01);
        feed(head);
        // Reaching Skip after the marker byte means the preamble was accepted.
        EXPECT_EQ(parser.state() == QuillonParser::Skip, c.accepted) << c.sixteen << c.preamble;
        EXPECT_EQ(log.count("None SYNC") == 1, c.noSync) << c.sixteen << c.preamble;
    }
}

TEST_F(ParserTest, PreambleBytesInsidePayloadAreSamples)
{
    parser.set16bitMode(true);
    // These values put 55 01 and 55 55 inside the payload; the parser must count them as sample
    // bytes and not restart on what looks like a preamble.
    const int v = 0x0155; // bytes 55 01
    QByteArray s;
    for (int k = 0; k < 5; ++k)
        s += packet(true, 3, 0, std::vector<std::pair<int, int>>(126, {v, 0x5555}));
    feed(s);
    ASSERT_EQ(engine.blocks, 1);
    for (const Complex& c : engine.samples()) {
        EXPECT_NEAR(c.re, v / 32767.0, 1e-12);
        EXPECT_NEAR(c.im, 0x5555 / 32767.0, 1e-12);
    }
}

// Any split of the stream over reads gives the same samples.
TEST_F(ParserTest, PacketsSplitAcrossReads)
{
    for (bool sixteen : {false, true}) {
        parser.set16bitMode(sixteen);
        const QByteArray s = stream(sixteen, 30);
        engine.clearSamples();
        parser.reset();
        feed(s);
        const QVector<Complex> whole = engine.samples();
        // The piece sizes straddle the 512-byte packet: 1 and 7 split headers and values, 511 and
        // 513 end just before and just after a boundary, and 4097 spans several packets.
        for (int piece : {1, 7, 511, 513, 4097}) {
            engine.clearSamples();
            parser.reset();
            for (int at = 0; at < s.size(); at += piece)
                feed(s.mid(at, piece));
            const QVector<Complex> split = engine.samples();
            ASSERT_EQ(split.size(), whole.size()) << piece;
            EXPECT_TRUE(std::equal(split.begin(), split.end(), whole.begin(),
                                   [](const Complex& a, const Complex& b) { return a.re == b.re && a.im == b.im; }))
                << sixteen << piece;
        }
    }
}

// A stray byte after a payload costs nothing but a hunt for the next preamble.
TEST_F(ParserTest, StrayByteBetweenPackets)
{
    LogCatcher log;
    for (bool sixteen : {false, true}) {
        log.clear();
        engine.clearSamples();
        parser.reset();
        parser.set16bitMode(sixteen);
        const QByteArray good = stream(sixteen, 10);
        const int size = good.size() / 10;
        feed(good.left(size * 2) + QByteArray(1, char(0x13)) + good.mid(size * 2));
        const QVector<Complex> got = engine.samples();
        // Ten packets carry 840 or 1260 samples, and only whole blocks are delivered: 512 in
        // 24-bit mode, 1024 in 16-bit mode.
        ASSERT_EQ(got.size(), 512 * ((sixteen ? 126 : 84) * 10 / 512));
        const double scale = sixteen ? 1.0 / 32767.0 : 1.0 / 8388607.0;
        // Every delivered sample is in sequence, so the stray 0x13 cost no sample.
        for (int n = 0; n < got.size(); ++n)
            ASSERT_NEAR(got[n].re, n * scale, 1e-12) << sixteen << n;
        // Only the 24-bit run is expected to log "None SYNC" for the stray byte.
        EXPECT_EQ(log.count("None SYNC"), sixteen ? 0 : 1);
    }
}

// Bytes lost inside a packet break it; the parser locks on again at a later preamble
// and the block goes on with the samples that follow, in order.
TEST_F(ParserTest, LostBytesAndRecovery)
{
    for (bool sixteen : {false, true}) {
        engine.clearSamples();
        parser.reset();
        parser.set16bitMode(sixteen);
        const int packets = 40;
        const int perPacket = sixteen ? 126 : 84;
        const QByteArray good = stream(sixteen, packets);
        const int size = good.size() / packets;
        // Keeps packets 0 and 1 and half of packet 2, then goes on from packet 3, so half a packet
        // disappears in the middle of a payload.
        feed(good.left(size * 2 + size / 2) + good.mid(size * 3));
        const QVector<Complex> got = engine.samples();
        const double scale = sixteen ? 1.0 / 32767.0 : 1.0 / 8388607.0;
        ASSERT_GE(got.size(), 512);
        // The first two packets arrive whole.
        for (int n = 0; n < 2 * perPacket; ++n)
            ASSERT_NEAR(got[n].re, n * scale, 1e-12) << n;
        // From the first sample of packet 10 on, every sample follows in order.
        const int mark = 10 * perPacket;
        int at = -1;
        // Finds where the first sample of packet 10, value (mark, −mark), landed; samples read
        // from misaligned bytes may come before it.
        for (int n = 0; n < got.size(); ++n)
            if (std::abs(got[n].re - mark * scale) < 1e-12 && std::abs(got[n].im + mark * scale) < 1e-12) {
                at = n;
                break;
            }
        ASSERT_GT(at, 2 * perPacket) << sixteen;
        for (int n = at; n < got.size(); ++n)
            ASSERT_NEAR(got[n].re, (mark + n - at) * scale, 1e-12) << sixteen << n;
        // The output must stay below 40 · perPacket − perPacket + 512 samples, so the broken
        // stretch cannot have been delivered as if the stream were whole.
        EXPECT_LT(got.size() + perPacket, packets * perPacket + 512);
    }
}

TEST_F(ParserTest, PeakWordGoesToTheAutomaticPreamplifier)
{
    parser.set16bitMode(true);
    // The peak word 0x9234 has bit 15 set, which the preamplifier counts as an overflow; its low
    // 14 bits, 0x1234, give the level against 16383.
    feed(packet(true, 3, 0x9234, {}) + QByteArray(1, char(0x55)));
    preamp.setAuto(false);
    QSignalSpy overflow(&preamp, &AutoPreamp::adcOverflow);
    preamp.tick();
    EXPECT_EQ(overflow.count(), 1);
    EXPECT_NEAR(preamp.peakLevel(), 20 * std::log10(0x1234 / 16383.0), 1e-3);
}

TEST_F(ParserTest, ThreadDrainsTheRing)
{
    parser.set16bitMode(true);
    engine.keep = false;
    parser.open();
    const QByteArray s = stream(true, 50);
    // write refuses a part that does not fit, so the loop retries until the parser thread has
    // drained room in the ring.
    for (int at = 0; at < s.size(); at += 1000) {
        QByteArray part = s.mid(at, 1000);
        while (!ring.write(part.data(), unsigned(part.size())))
            QThread::msleep(1);
    }
    // 50 packets of 126 samples are 6300 samples, which make 12 whole blocks.
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine.blocks == 50 * 126 / 512; }, 5000));
    parser.close();
    EXPECT_FALSE(parser.isOpen());
}

// --- automatic preamplifier ---

struct Script {
    const char* name;
    std::vector<std::pair<int, quint16>> ticks; // (count, peak word), one word per tick
    std::vector<int> steps;
};

TEST(AutoPreampTest, WindowRules)
{
    // A peak word 30.5 dB below the 16383 full scale.
    const quint16 quiet = quint16(std::lround(16383 * std::pow(10.0, -30.5 / 20)));
    // A window here is 21 ticks: one overflow or seven step −2, eight step −4, sixteen windows
    // peaking at −30.5 dB raise by 6 and fifteen do nothing; in the 6 dB headroom case, a single
    // tick at −16 dB among −60 dB ones limits the raise to 3.
    const std::vector<Script> scripts = {
        {"one overflow in a window", {{20, 0x0100}, {1, 0x8100}}, {-2}},
        {"eight overflows", {{13, 0x0100}, {8, 0x8100}}, {-4}},
        {"seven overflows", {{14, 0x0100}, {7, 0x8100}}, {-2}},
        {"sixteen quiet windows at -30.5 dB", {{16 * 21, quiet}}, {6}},
        {"fifteen quiet windows", {{15 * 21, quiet}}, {}},
        {"headroom 6 dB",
         {{16 * 21 - 1, 0x0010}, {1, quint16(std::lround(16383 * std::pow(10.0, -16.0 / 20)))}},
         {3}},
        {"headroom 4 dB", {{16 * 21, quint16(std::lround(16383 * std::pow(10.0, -13.2 / 20)))}}, {2}},
        {"headroom 3 dB: no step", {{16 * 21, quint16(std::lround(16383 * std::pow(10.0, -13.0 / 20)))}}, {}},
        {"an overflow window restarts the quiet count",
         {{15 * 21, quiet}, {20, quiet}, {1, 0x8000}, {15 * 21, quiet}}, {-2}},
        {"... and sixteen more quiet windows raise",
         {{15 * 21, quiet}, {20, quiet}, {1, 0x8000}, {16 * 21, quiet}}, {-2, 6}},
    };
    for (const Script& script : scripts) {
        AutoPreamp preamp;
        preamp.setAuto(true);
        QSignalSpy steps(&preamp, &AutoPreamp::deltaAtt);
        // 0xFFFF is no script's first word, so the first tick always sees a new word.
        quint16 previous = 0xFFFF;
        for (const auto& part : script.ticks)
            for (int k = 0; k < part.first; ++k) {
                // A word equal to the stored one counts nothing: alternate the lowest bit.
                quint16 word = part.second;
                if (word == previous)
                    word ^= 1;
                previous = word;
                preamp.setAdcValue(word);
                preamp.tick();
            }
        std::vector<int> got;
        for (const QList<QVariant>& s : steps)
            got.push_back(s.at(0).toInt());
        EXPECT_EQ(got, script.steps) << script.name;
    }
}

TEST(AutoPreampTest, LevelsAndUncountedTicks)
{
    // level reads the low 14 bits against 0x3FFF: 0x1FFF is 20·log10(8191/16383) ≈ −6.02 dB, bit
    // 15 in 0xBFFF leaves the level at 0, and 0x8000 has zero low bits, so its level is infinite.
    EXPECT_NEAR(AutoPreamp::level(0x3FFF), 0.0, 1e-4);
    EXPECT_NEAR(AutoPreamp::level(0x1FFF), -6.02, 0.01);
    EXPECT_NEAR(AutoPreamp::level(0xBFFF), 0.0, 1e-4);
    EXPECT_TRUE(std::isinf(AutoPreamp::level(0x8000)));

    // Ticks without a new word, or with the same word again, close no window.
    AutoPreamp preamp;
    preamp.setAuto(true);
    QSignalSpy steps(&preamp, &AutoPreamp::deltaAtt);
    // Only the first tick can see a changed word; the 99 that follow repeat 0, so far fewer than
    // 21 ticks are counted.
    preamp.setAdcValue(0x8001);
    for (int k = 0; k < 100; ++k) {
        preamp.setAdcValue(0);
        preamp.tick();
    }
    EXPECT_EQ(steps.count(), 0);
}

TEST(AutoPreampTest, WithoutAutoOverflowsCountButNoStep)
{
    AutoPreamp preamp;
    QSignalSpy overflow(&preamp, &AutoPreamp::adcOverflow);
    QSignalSpy steps(&preamp, &AutoPreamp::deltaAtt);
    for (int k = 0; k < 42; ++k) {
        // Alternating bit 0 keeps every word new, so each tick counts as an overflow.
        preamp.setAdcValue(quint16(0x8000 | (k & 1)));
        preamp.tick();
    }
    EXPECT_EQ(overflow.count(), 42);
    EXPECT_EQ(steps.count(), 0);
    // Switching on clears the overflows counted so far: a quiet window follows.
    preamp.setAuto(true);
    for (int k = 0; k < 21; ++k) {
        // 0x0100 is about −36 dB, and one quiet window alone never raises; getting no −2 step here
        // shows that the 42 earlier overflows were not carried into the window.
        preamp.setAdcValue(quint16(0x0100 | (k & 1)));
        preamp.tick();
    }
    EXPECT_EQ(steps.count(), 0);
}

TEST(AutoPreampTest, StartAndStopRunTheTimerInItsThread)
{
    AutoPreamp preamp;
    // setStart takes effect asynchronously: isRunning is still false on return and turns true
    // during the wait, which processes events.
    preamp.setStart();
    EXPECT_FALSE(preamp.isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return preamp.isRunning(); }, 1000));
    preamp.setStop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !preamp.isRunning(); }, 1000));
}

} // namespace
