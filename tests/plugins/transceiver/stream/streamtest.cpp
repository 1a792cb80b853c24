// The stream's packet logic without a socket: decoding, answers, history, realignment;
// the block arithmetic, the telemetry decoder and the button decoder.
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "buttons.h"
#include "exmath.h"
#include "fakeengine.h"
#include "sensor.h"
#include "status.h"
#include "stream.h"

namespace {
constexpr int Size = 1210;
using Packet = std::array<quint8, Size>;

// A datagram built byte by byte, as the device lays it out.
Packet packet(quint16 type, quint16 sequence, quint8 receiver = 0, qint32 sample = 0)
{
    // Zero-initialised, so the bytes that are not set, among them the high flag byte, read as
    // zero.
    Packet p{};
    p[0] = 0x5A;
    p[1] = 0xA5;
    // The type and the sequence number are stored low byte first.
    p[2] = type & 0xFF;
    p[3] = type >> 8;
    // Flag 1 marks a packet with samples. The tests read flag 0 as an answer without samples.
    p[4] = 1;
    p[6] = sequence & 0xFF;
    p[7] = sequence >> 8;
    p[8] = 0x77;
    // The receiver index is at byte 9.
    p[9] = receiver;
    for (int i = 10; i < Size; i += 3) {
        p[i] = sample & 0xFF;
        p[i + 1] = (sample >> 8) & 0xFF;
        p[i + 2] = (sample >> 16) & 0xFF;
    }
    return p;
}

Packet rxPacket(quint16 sequence, quint8 receiver = 0, qint32 sample = 0)
{
    return packet(0xFFFE, sequence, receiver, sample);
}

Packet txPacket(quint16 sequence)
{
    return packet(0xFFFD, sequence);
}

quint16 flag(const Packet& p)
{
    return p[4] | (p[5] << 8);
}

quint16 sequence(const Packet& p)
{
    return p[6] | (p[7] << 8);
}

STRHDR* header(Packet& p)
{
    // Lays the stream's header type over the buffer. The stream reads the packet there and writes
    // its answer into the same bytes.
    return reinterpret_cast<STRHDR*>(p.data());
}

class StreamLogic : public ::testing::Test
{
protected:
    FakeEngine engine;
    Stream stream{&engine};

    // Takes the packet by value and returns that copy, which by then holds the stream's answer.
    Packet receive(Packet p)
    {
        EXPECT_TRUE(stream.receiverProcess(header(p)));
        return p;
    }
    Packet transmit(Packet p)
    {
        EXPECT_TRUE(stream.transmitterProcess(header(p)));
        return p;
    }
};
} // namespace

TEST_F(StreamLogic, ReceivedSamplesReachTheEngineScaledAndCorrected)
{
    struct Case {
        qint32 raw;
        double db;
        double expected;
    } cases[] = {
        {8388607, 0.0, 1.0},
        {8388607, 20.0, 10.0},
        {-8388608, 0.0, -8388608.0 / 8388607.0},
        {1, 0.0, 1.0 / 8388607.0},
        {-1, -20.0, -0.1 / 8388607.0},
        {4194304, 6.0, 4194304.0 / 8388607.0 * std::pow(10.0, 6.0 / 20.0)},
    };
    quint16 seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        engine.clear();
        // Sets the dB correction that scales the samples passed to the engine.
        stream.setPreampCorrect(c.db);
        const Packet answer = receive(rxPacket(seq, 1, c.raw));
        ++seq;
        const QVector<Complex> in = engine.received(1);
        ASSERT_EQ(in.size(), 200);
        EXPECT_NEAR(in[0].re, c.expected, std::abs(c.expected) * 1e-12);
        EXPECT_NEAR(in[199].im, c.expected, std::abs(c.expected) * 1e-12);
        EXPECT_EQ(engine.lastReceiver(), 1);
        // The answer: the engine's second block (zeros), the header as received.
        const Packet sent = rxPacket(static_cast<quint16>(seq - 1), 1, c.raw);
        // The answer's header equals the request's, flag 1 included. Only the sample area is
        // replaced.
        EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + 10, sent.begin()));
        EXPECT_TRUE(std::all_of(answer.begin() + 10, answer.end(), [](quint8 b) { return b == 0; }));
    }
}

TEST_F(StreamLogic, NonFiniteCorrectionIsRefused)
{
    // Both values are refused, so the correction stays at 0 dB and full scale still reads 1.0.
    stream.setPreampCorrect(std::numeric_limits<double>::quiet_NaN());
    stream.setPreampCorrect(std::numeric_limits<double>::infinity());
    receive(rxPacket(0, 0, 8388607));
    EXPECT_DOUBLE_EQ(engine.received(0).at(0).re, 1.0);
}

TEST_F(StreamLogic, TransmitAnswersCarryTheEngineSamplesLimitedToFullScale)
{
    struct Case {
        double value;
        std::array<quint8, 3> bytes;
    } cases[] = {
        {0.5, {0xFF, 0xFF, 0x3F}},
        {-0.5, {0x00, 0x00, 0xC0}},
        {1.0, {0xFF, 0xFF, 0x7F}},
        {1.7, {0xFF, 0xFF, 0x7F}},
        {-3.0, {0x00, 0x00, 0x80}},
        {std::numeric_limits<double>::quiet_NaN(), {0x00, 0x00, 0x00}},
        {std::numeric_limits<double>::infinity(), {0xFF, 0xFF, 0x7F}},
        {0.0, {0x00, 0x00, 0x00}},
    };
    stream.setCurrentTransmitter(1);
    quint16 seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        engine.setTxSample({c.value, c.value});
        const Packet answer = transmit(txPacket(seq++));
        EXPECT_EQ(engine.lastTransmitter(), 1);
        EXPECT_NE(flag(answer), 0);
        // The offsets are the first I, the first Q and the last Q of the answer.
        for (int at : {10, 13, 1207}) {
            EXPECT_EQ(answer[at], c.bytes[0]);
            EXPECT_EQ(answer[at + 1], c.bytes[1]);
            EXPECT_EQ(answer[at + 2], c.bytes[2]);
        }
    }
}

TEST_F(StreamLogic, RefusedBlocksAreAnsweredWithTheHeaderAloneAlsoWhenRepeated)
{
    engine.acceptRx = false;
    engine.acceptTx = false;
    const Packet rx = receive(rxPacket(0));
    const Packet tx = transmit(txPacket(0));
    // A refused block gets back its header with flag 0 and no samples.
    EXPECT_EQ(flag(rx), 0);
    EXPECT_EQ(flag(tx), 0);
    engine.acceptRx = true;
    // Repeating number 0 gives back the stored refused answer. The engine, which now accepts, is
    // not asked.
    EXPECT_EQ(receive(rxPacket(0)), rx);
    EXPECT_EQ(engine.rxCalls(), 0);
    // One refusal each from the receive and the transmit direction.
    EXPECT_EQ(stream.counters().engineRefused, 2u);
}

TEST_F(StreamLogic, RepeatedPacketIsAnsweredFromTheHistoryWithoutTheEngine)
{
    engine.setTxSample({0.25, -0.25});
    Packet answers[10];
    for (quint16 seq = 0; seq < 10; ++seq)
        answers[seq] = receive(rxPacket(seq, 0, seq * 1000));
    Packet txAnswer = transmit(txPacket(0));
    const int calls = engine.rxCalls();
    for (quint16 seq : {2, 5, 9}) {
        SCOPED_TRACE(seq);
        // A repeated number returns the stored answer byte for byte, even though its sample
        // differs.
        EXPECT_EQ(receive(rxPacket(seq, 0, 42)), answers[seq]);
    }
    // Sequence 1 and sequence 9 share one history slot, so the answer to 9 replaced the one to 1.
    // The repeat of 1 then matches neither the history nor the expected number.
    EXPECT_EQ(receive(rxPacket(1)), rxPacket(1)) << "slot of 1 was overwritten by 9: unmatched, answered with itself";
    EXPECT_EQ(engine.rxCalls(), calls);
    engine.setTxSample({0.9, 0.9});
    EXPECT_EQ(transmit(txPacket(0)), txAnswer) << "a repeated request never reads the engine twice";
    EXPECT_EQ(engine.txCalls(), 1);
    // Byte 4 is the low byte of the flag. A value of 1 shows that sequence 10 was still accepted.
    EXPECT_EQ(receive(rxPacket(10)).at(4), 1) << "the expected number still flows";
}

TEST_F(StreamLogic, ReceiveRealignsOnTheThirtyFourthUnmatchedPacket)
{
    for (quint16 seq = 0; seq < 10; ++seq)
        receive(rxPacket(seq));
    const int calls = engine.rxCalls();
    const quint16 far = 1000;
    // 33 packets far from the expected number are each answered with themselves and leave the
    // state unchanged.
    for (quint16 i = 0; i < 33; ++i) {
        const Packet p = rxPacket(far + i, 0, 7);
        EXPECT_EQ(receive(p), p) << i;
    }
    EXPECT_EQ(stream.counters().realignments, 0u);
    const quint16 seq = far + 33;
    // The 34th unmatched packet causes the realignment. It and the next seven are answered with
    // flag 0 and without the engine. Only seq + 8 reaches the engine again.
    const Packet realigned = receive(rxPacket(seq, 0, 7));
    EXPECT_EQ(flag(realigned), 0);
    EXPECT_EQ(sequence(realigned), seq);
    for (quint16 next = seq + 1; next <= seq + 7; ++next) {
        const Packet answer = receive(rxPacket(next, 0, 7));
        EXPECT_EQ(flag(answer), 0) << next;
        EXPECT_EQ(sequence(answer), next);
    }
    EXPECT_EQ(engine.rxCalls(), calls);
    EXPECT_NE(flag(receive(rxPacket(seq + 8))), 0);
    EXPECT_EQ(engine.rxCalls(), calls + 1);
    EXPECT_EQ(stream.counters().realignments, 1u);
}

TEST_F(StreamLogic, TransmitRealignsToTheNextNumber)
{
    transmit(txPacket(0));
    for (quint16 i = 0; i < 33; ++i)
        EXPECT_EQ(transmit(txPacket(500 + i)), txPacket(500 + i));
    // Transmit also realigns on the 34th unmatched packet. Unlike receive, the very next number,
    // 534, already goes to the engine.
    EXPECT_EQ(flag(transmit(txPacket(533))), 0);
    EXPECT_EQ(engine.txCalls(), 1);
    EXPECT_NE(flag(transmit(txPacket(534))), 0);
    EXPECT_EQ(engine.txCalls(), 2);
}

TEST_F(StreamLogic, SequenceWrapsWithoutRealignment)
{
    // A realignment brings the expected number close to the wrap.
    for (int i = 0; i < 34; ++i)
        receive(rxPacket(65520));
    for (quint16 seq = 65521; seq <= 65527; ++seq)
        EXPECT_EQ(flag(receive(rxPacket(seq))), 0);
    const int calls = engine.rxCalls();
    quint16 seq = 65528;
    // 65528 to 65535, then 0 to 3 after the wrap: 12 packets, all accepted.
    for (int i = 0; i < 12; ++i, ++seq)
        EXPECT_NE(flag(receive(rxPacket(seq))), 0) << seq;
    EXPECT_EQ(engine.rxCalls(), calls + 12);
    EXPECT_EQ(stream.counters().realignments, 1u);
}

TEST_F(StreamLogic, ResetCountRestartsBothDirectionsAtZero)
{
    for (quint16 seq = 0; seq < 20; ++seq) {
        receive(rxPacket(seq));
        transmit(txPacket(seq));
    }
    // Resets the expected number of both directions, so 0 is accepted again after 19.
    stream.resetCnt();
    const int rx = engine.rxCalls();
    const int tx = engine.txCalls();
    EXPECT_NE(flag(receive(rxPacket(0))), 0);
    EXPECT_NE(flag(transmit(txPacket(0))), 0);
    EXPECT_EQ(engine.rxCalls(), rx + 1);
    EXPECT_EQ(engine.txCalls(), tx + 1);
}

TEST(ExMath, BlockArithmeticAndComparison)
{
    double values[4] = {1.0, -2.0, 4.0, -8.0};
    // Dividing by 2 gives {0.5, -1, 2, -4}. Multiplying by 3 then gives {1.5, -3, 6, -12}.
    EXPECT_EQ(exMath::div(2.0, values, 4), 0);
    EXPECT_DOUBLE_EQ(values[3], -4.0);
    EXPECT_EQ(exMath::mul(3.0, values, 4), 0);
    EXPECT_DOUBLE_EQ(values[1], -3.0);
    // maximum returns the largest magnitude: 12 comes from -12, and 3.5 below from -3.5.
    EXPECT_DOUBLE_EQ(exMath::maximum(values, 4), 12.0);
    // A divisor of zero, a null pointer or a count of zero returns -1 and leaves the data as it
    // was.
    EXPECT_EQ(exMath::div(0.0, values, 4), -1);
    EXPECT_EQ(exMath::div(2.0, nullptr, 4), -1);
    EXPECT_EQ(exMath::mul(2.0, values, 0), -1);
    EXPECT_DOUBLE_EQ(values[1], -3.0) << "a refused call leaves the data";
    EXPECT_EQ(exMath::maximum(static_cast<double*>(nullptr), 4), 0.0);
    const float floats[2] = {-3.5f, 2.0f};
    EXPECT_EQ(exMath::maximum(floats, 2), 3.5f);
    EXPECT_EQ(exMath::maximum(floats, 0), 0.0f);

    EXPECT_TRUE(exMath::compare(0.0, 0.0));
    // Zero compares equal only to zero. The other pairs show a relative tolerance: 1e-7 on 1.8e6
    // is equal, 0.01 is not.
    EXPECT_FALSE(exMath::compare(0.0, 1e-300));
    EXPECT_TRUE(exMath::compare(1800000.0, 1800000.0 + 1e-7));
    EXPECT_FALSE(exMath::compare(1800000.0, 1800000.01));
    EXPECT_TRUE(exMath::compare(1.0f, 1.000001f));
    EXPECT_FALSE(exMath::compare(1.0f, 1.001f));
}

namespace {
// Telemetry records laid out byte by byte: revision A 35 bytes, revision B 34.
QByteArray telemetryA(quint8 supply, float temperature, float power, float swr)
{
    // Revision A: supply is one byte at 14, temperature at 15, power at 27, swr at 31.
    QByteArray r(35, 0);
    r[2] = 0x00;
    // Bytes 2 and 3 hold the record type, low byte first, as in the packet header.
    r[3] = 0x1F;
    r[14] = static_cast<char>(supply);
    std::memcpy(r.data() + 15, &temperature, 4);
    std::memcpy(r.data() + 27, &power, 4);
    std::memcpy(r.data() + 31, &swr, 4);
    return r;
}

QByteArray telemetryB(quint16 supply, float temperature, float power, float swr)
{
    QByteArray r(34, 0);
    r[2] = 0x00;
    r[3] = 0x1F;
    // Revision B: supply is 16 bits at 16 and temperature is at 18. Swr comes before power, the
    // reverse of revision A.
    std::memcpy(r.data() + 16, &supply, 2);
    std::memcpy(r.data() + 18, &temperature, 4);
    std::memcpy(r.data() + 26, &swr, 4);
    std::memcpy(r.data() + 30, &power, 4);
    return r;
}

struct Reading {
    double power, swr, supply, temperature;
};

Reading decode(Sensor& sensor, const QByteArray& record, bool revisionA)
{
    QList<QString> order;
    Reading r{};
    // The lambdas capture the locals, so sensor.disconnect() at the end must remove them before
    // this function returns.
    QObject::connect(&sensor, &Sensor::sPower, [&](double v) { r.power = v; order << "power"; });
    QObject::connect(&sensor, &Sensor::sSwr, [&](double v) { r.swr = v; order << "swr"; });
    QObject::connect(&sensor, &Sensor::sUpit, [&](double v) { r.supply = v; order << "supply"; });
    QObject::connect(&sensor, &Sensor::sTemperature, [&](double v) { r.temperature = v; order << "temperature"; });
    const int status = revisionA ? sensor.addData(reinterpret_cast<const adc_data*>(record.constData()))
                                 : sensor.addData(reinterpret_cast<const ADC_DATA*>(record.constData()));
    EXPECT_EQ(status, Ok);
    // Every record must emit all four signals, in this order.
    EXPECT_EQ(order, (QList<QString>{"power", "swr", "supply", "temperature"}));
    sensor.disconnect();
    return r;
}
} // namespace

TEST(SensorRecords, BothLayoutsAreScaledAndLimited)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float power, swr;
        quint16 supply;
        float temperature;
        double power_, swr_, supply_;
    } cases[] = {
        {5.25f, 1.5f, 138, 38.5f, 5.25, 1.5, 13.8},
        {-2.0f, 15.0f, 120, -5.0f, 0.0, 11.0, 12.0},
        {100.0f, 0.5f, 0, 80.0f, 100.0, 1.0, 0.0},
        {nan, nan, 255, 20.0f, 0.0, 1.0, 25.5},
        {0.0f, 11.0f, 1, 0.0f, 0.0, 11.0, 0.1},
    };
    Sensor sensor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.power);
        for (bool revisionA : {true, false}) {
            // Revision A keeps supply in one byte, so every supply in these cases stays at or
            // below 255.
            const QByteArray record = revisionA ? telemetryA(static_cast<quint8>(c.supply), c.temperature, c.power, c.swr)
                                                : telemetryB(c.supply, c.temperature, c.power, c.swr);
            const Reading r = decode(sensor, record, revisionA);
            EXPECT_DOUBLE_EQ(r.power, c.power_);
            EXPECT_DOUBLE_EQ(r.swr, c.swr_);
            EXPECT_NEAR(r.supply, c.supply_, 1e-12);
            EXPECT_FLOAT_EQ(static_cast<float>(r.temperature), c.temperature);
        }
    }
    // 1380 only fits in 16 bits, which revision A cannot carry.
    EXPECT_NEAR(decode(sensor, telemetryB(1380, 0, 0, 1), false).supply, 138.0, 1e-9) << "revision B supply is 16 bits";
    EXPECT_EQ(sensor.addData(static_cast<const adc_data*>(nullptr)), NullPointer);
    EXPECT_EQ(sensor.addData(static_cast<const ADC_DATA*>(nullptr)), NullPointer);
}

namespace {
BUT_DATA buttonRecord(quint32 bits)
{
    BUT_DATA record{};
    // The record type for buttons, with the bits copied in as four bytes.
    record.header.type = 0x1F01;
    std::memcpy(&record.bits, &bits, 4);
    return record;
}

// The button signals in arrival order, as "name=state".
class ButtonLog : public QObject
{
public:
    explicit ButtonLog(Buttons& buttons)
    {
        connect(&buttons, &Buttons::buttonPtt, this, [this](bool s) { add("ptt", s); });
        connect(&buttons, &Buttons::cwPtt, this, [this](bool s) { add("cw", s); });
        connect(&buttons, &Buttons::mh31Ptt, this, [this](bool s) { add("mh31", s); });
        connect(&buttons, &Buttons::voxPtt, this, [this](bool s) { add("vox", s); });
        connect(&buttons, &Buttons::dash, this, [this](bool s) { add("dash", s); });
        connect(&buttons, &Buttons::dot, this, [this](bool s) { add("dot", s); });
    }
    QStringList events;
    bool waitFor(int count)
    {
        // Waits up to about 1 s for the given number of signals.
        for (int i = 0; i < 200 && events.size() < count; ++i)
            QTest::qWait(5);
        return events.size() >= count;
    }

private:
    void add(const char* name, bool state) { events << QString("%1=%2").arg(name).arg(state); }
};
} // namespace

TEST(ButtonRecords, ChangesAreSignalledInOrderOnce)
{
    Buttons buttons;
    ButtonLog log(buttons);
    // The test expects 0x18F to raise all six signals.
    BUT_DATA all = buttonRecord(0x18F);
    // A closed decoder refuses the record before it checks it for null.
    EXPECT_EQ(buttons.addData(&all), NotOpen);
    EXPECT_EQ(buttons.addData(nullptr), NullPointer);
    buttons.open();
    EXPECT_EQ(buttons.addData(&all), Ok);
    ASSERT_TRUE(log.waitFor(6));
    EXPECT_EQ(log.events, (QStringList{"ptt=1", "cw=1", "mh31=1", "vox=1", "dash=1", "dot=1"}));
    log.events.clear();
    // The same bits again change nothing, so they add no signals.
    buttons.addData(&all);
    // Of these bits only dot is expected to stay set, so five signals fall to 0 and dot sends
    // nothing. The 0x200 bit raises no signal.
    const BUT_DATA dotOnly = buttonRecord(0x004 | 0x200);
    buttons.addData(&dotOnly);
    ASSERT_TRUE(log.waitFor(5));
    // The extra wait would catch any signal beyond the five expected.
    QTest::qWait(20);
    EXPECT_EQ(log.events, (QStringList{"ptt=0", "cw=0", "mh31=0", "vox=0", "dash=0"}));
    buttons.close();
    EXPECT_EQ(buttons.addData(&all), NotOpen);
    // A new start forgets the old states: every set bit is signalled again.
    log.events.clear();
    buttons.open();
    // After the reopen only dot is signalled, because the states from before the close are gone.
    buttons.addData(&dotOnly);
    ASSERT_TRUE(log.waitFor(1));
    QTest::qWait(20);
    EXPECT_EQ(log.events, QStringList{"dot=1"});
}
