// The stream on its socket, with a device socket in the test LAN's radio host: answers,
// datagrams that are dropped and counted, telemetry and buttons, the watchdog.
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "buttons.h"
#include "fakeengine.h"
#include "modelprofile.h"
#include "queuedspy.h"
#include "radiohost.h"
#include "sensor.h"
#include "status.h"
#include "stream.h"

namespace {
// Builds a datagram in the stream's layout: the type in bytes 2–3 and the sequence in bytes 6–7,
// both little-endian, and the receiver in byte 9. The guards let a test make datagrams too short
// to hold a type (under 4 bytes) or a full header (under 10 bytes).
QByteArray datagram(quint16 type, quint16 sequence, int size = 1210, quint8 receiver = 0)
{
    QByteArray d(size, 0);
    if (size >= 4) {
        d[2] = static_cast<char>(type & 0xFF);
        d[3] = static_cast<char>(type >> 8);
    }
    if (size >= 10) {
        d[4] = 1;
        d[6] = static_cast<char>(sequence & 0xFF);
        d[7] = static_cast<char>(sequence >> 8);
        d[9] = static_cast<char>(receiver);
    }
    // Samples are 3 bytes each, starting at byte 10. A 1210-byte datagram holds 400 of them, which
    // is 200 complex values.
    for (int i = 10; i + 2 < size; i += 3)
        d[i + 2] = 0x10; // every sample 0x100000
    return d;
}

class StreamLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The device socket and the stream's addresses exist only inside the test LAN.
        if (!RadioHost::available())
            GTEST_SKIP() << "needs the test LAN (trxlan.sh)";
        port = RadioHost::freePort();
        device = RadioHost::deviceSocket(RadioHost::DeviceAddress, port);
        ASSERT_TRUE(device);
        // The stream binds the same port number on the driver's side, so the device socket sends
        // straight to it.
        ASSERT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), Ok);
    }
    void TearDown() override { stream.close(); }

    // Sends from the device socket unless another one is given. The destination is the driver's
    // address, on the shared port.
    void send(const QByteArray& d, QUdpSocket* from = nullptr)
    {
        (from ? from : device.get())->writeDatagram(d, QHostAddress(RadioHost::DriverAddress), port);
    }
    // The answers that arrive within the time, as (type, sequence, size).
    QList<std::array<int, 3>> answers(int expected, int timeoutMs = 2000)
    {
        QList<std::array<int, 3>> got;
        QElapsedTimer timer;
        timer.start();
        // Reads until the expected number of answers has arrived or the time is up, polling in
        // steps of 50 ms. Each answer must come from the driver's address and port.
        while (got.size() < expected && timer.elapsed() < timeoutMs) {
            if (!device->hasPendingDatagrams() && !device->waitForReadyRead(50))
                continue;
            QHostAddress from;
            quint16 fromPort = 0;
            QByteArray d(2048, 0);
            d.resize(static_cast<int>(device->readDatagram(d.data(), d.size(), &from, &fromPort)));
            EXPECT_EQ(from, QHostAddress(RadioHost::DriverAddress));
            EXPECT_EQ(fromPort, port);
            // Records each answer as its type, its sequence and its size in bytes.
            got.append({quint8(d[2]) | quint8(d[3]) << 8, quint8(d[6]) | quint8(d[7]) << 8, d.size()});
        }
        return got;
    }

    FakeEngine engine;
    Stream stream{&engine};
    quint16 port = 0;
    std::unique_ptr<QUdpSocket> device;
};
} // namespace

TEST_F(StreamLink, EveryPacketIsAnsweredOnceAndStrayDatagramsAreDroppedAndCounted)
{
    auto other = RadioHost::deviceSocket(RadioHost::OtherAddress, port);
    ASSERT_TRUE(other);
    send(datagram(0xFFFE, 0));
    // The stream drops a datagram from another address and counts it as foreign, then reads on.
    send(datagram(0xFFFE, 1), other.get()); // foreign: dropped, the reading goes on
    send(datagram(0xFFFE, 1, 1209));        // short
    send(datagram(0xFFFE, 1, 1211));        // oversize
    send(datagram(0xFFFD, 0, 3000));        // far oversize
    send(datagram(0xFFFE, 1, 3));           // no type at all
    send(datagram(0x1F00, 0, 20));          // telemetry too short for either layout
    send(datagram(0x1F01, 0, 21));          // button record too short
    send(datagram(0xFFFC, 0));              // band scope: ignored
    send(datagram(0x1234, 0));              // unknown type: ignored
    send(datagram(0xFFFE, 1, 1210, 1));
    send(datagram(0xFFFD, 0));
    send(datagram(0xFFFE, 1, 1210, 1));     // repeated: answered again from the history
    // Only four datagrams get answers: type 0xFFFE sequence 0, the receiver-1 datagram, the 0xFFFD
    // one and the repeat. The 100 ms wait after that lets any extra answer arrive, so the check
    // below would catch it.
    const auto got = answers(4);
    QTest::qWait(100);
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(got[0], (std::array<int, 3>{0xFFFE, 0, 1210}));
    EXPECT_EQ(got[1], (std::array<int, 3>{0xFFFE, 1, 1210}));
    EXPECT_EQ(got[2], (std::array<int, 3>{0xFFFD, 0, 1210}));
    EXPECT_EQ(got[3], (std::array<int, 3>{0xFFFE, 1, 1210}));
    EXPECT_FALSE(device->hasPendingDatagrams()) << "nothing else is answered";
    const Stream::Counters c = stream.counters();
    EXPECT_EQ(c.foreign, 1u);
    // The six wrong sizes are 1209, 1211, 3000 and 3 bytes, the 20-byte telemetry and the 21-byte
    // button record. Band scope and the unknown type make the two ignored.
    EXPECT_EQ(c.wrongSize, 6u);
    EXPECT_EQ(c.ignored, 2u);
    EXPECT_EQ(c.answers, 4u);
    EXPECT_EQ(c.repeats, 1u);
    // The repeat is answered from the history but not passed on to the engine again. Each receiver
    // therefore holds the 200 values of one datagram.
    EXPECT_EQ(engine.received(0).size(), 200);
    EXPECT_EQ(engine.received(1).size(), 200);
    // The sample 0x100000 is scaled by 8388607 (2^23 − 1).
    EXPECT_DOUBLE_EQ(engine.received(1).at(0).re, double(0x100000) / 8388607.0);
}

TEST_F(StreamLink, ABacklogOfManyTurnsIsAnsweredInOrderOnceEach)
{
    auto other = RadioHost::deviceSocket(RadioHost::OtherAddress, port);
    ASSERT_TRUE(other);
    QList<std::array<int, 3>> expected;
    // callbackRx waits on this mutex, so while the test holds it, the stream thread blocks on the
    // first packet and the rest queue up in the socket.
    engine.gate.lock(); // the thread stops in the first packet; the rest wait in the socket
    quint16 tx = 0;
    for (quint16 seq = 0; seq < 100; ++seq) {
        // Receivers alternate by the low bit of the sequence, so each one gets 50 datagrams.
        send(datagram(0xFFFE, seq, 1210, seq & 1));
        expected.append({0xFFFE, seq, 1210});
        if (seq == 30)
            send(datagram(0xFFFE, 31), other.get()); // foreign, amid a turn
        if (seq == 50) {
            send(datagram(0xFFFE, seq));             // repeated within a turn
            expected.append({0xFFFE, seq, 1210});
        }
        // Sequences 0, 7, …, 98 add 15 transmit packets. With the 100 receive packets and 1
        // repeat, 116 answers are expected.
        if (seq % 7 == 0) {
            send(datagram(0xFFFD, tx));
            expected.append({0xFFFD, tx++, 1210});
        }
    }
    QTest::qWait(50);
    engine.gate.unlock();
    const auto got = answers(expected.size(), 5000);
    QTest::qWait(100);
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(device->hasPendingDatagrams()) << "nothing else is answered";
    const Stream::Counters c = stream.counters();
    EXPECT_EQ(c.answers, static_cast<quint64>(expected.size()));
    EXPECT_EQ(c.foreign, 1u);
    EXPECT_EQ(c.repeats, 1u);
    EXPECT_EQ(c.unmatched, 0u);
    // The engine is called once per distinct receive packet: 100 calls, with the repeat not among
    // them.
    EXPECT_EQ(engine.rxCalls(), 100);
    EXPECT_EQ(engine.received(0).size(), 50 * 200);
    EXPECT_EQ(engine.received(1).size(), 50 * 200);
}

TEST_F(StreamLink, RefusingEngineGetsHeaderOnlyAnswers)
{
    engine.acceptRx = false;
    send(datagram(0xFFFE, 0));
    const auto got = answers(1);
    ASSERT_EQ(got.size(), 1);
    // When the engine refuses a packet, the answer is only the 10-byte header.
    EXPECT_EQ(got[0][2], 10);
}

TEST_F(StreamLink, TelemetryAndButtonRecordsBecomeSignals)
{
    QueuedSpy power(stream.sensorsObject(), &Sensor::sPower);
    QueuedSpy swr(stream.sensorsObject(), &Sensor::sSwr);
    QueuedSpy ptt(stream.buttonsObject(), &Buttons::buttonPtt);
    // The two revisions place power and SWR at different offsets and use different record lengths:
    // 35 bytes for revision A and 34 for revision B.
    const bool revisionA = ModelProfile::Protocol::revision == Revision::A;
    std::array<char, 35> bytes{};
    // Byte 2 stays zero, so the record's type is 0x1F00.
    bytes[3] = 0x1F;
    const float watts = 7.5f;
    const float ratio = 2.5f;
    std::memcpy(&bytes[revisionA ? 27 : 30], &watts, 4);
    std::memcpy(&bytes[revisionA ? 31 : 26], &ratio, 4);
    send(QByteArray(bytes.data(), revisionA ? 35 : 34));
    // A 22-byte button record is long enough, where the 21-byte one was refused. Byte 18 carries
    // the push-to-talk state.
    QByteArray buttons = datagram(0x1F01, 0, 22);
    buttons[18] = 1;
    send(buttons);
    // A record's values arrive in the order they are emitted, the SWR after the power.
    ASSERT_TRUE(swr.count() == 1 || swr.wait(2000));
    ASSERT_TRUE(ptt.count() == 1 || ptt.wait(2000));
    EXPECT_DOUBLE_EQ(power.at(0).at(0).toDouble(), 7.5);
    EXPECT_DOUBLE_EQ(swr.at(0).at(0).toDouble(), 2.5);
    EXPECT_TRUE(ptt.at(0).at(0).toBool());
    EXPECT_EQ(stream.counters().telemetry, 1u);
    EXPECT_EQ(stream.counters().buttonRecords, 1u);
}

TEST_F(StreamLink, SilentDeviceStopsTheStreamWithinASecond)
{
    QueuedSpy closed(&stream, &Stream::forceClose);
    QElapsedTimer silence;
    for (quint16 seq = 0; seq < 5; ++seq) {
        send(datagram(0xFFFE, seq));
        QTest::qWait(100);
    }
    // Telemetry does not keep the stream alive.
    QByteArray record = datagram(0x1F00, 0, 35);
    silence.start();
    // Telemetry keeps arriving every 100 ms, but only data packets count as life. So the
    // watchdog's clock runs from the last data packet.
    for (int i = 0; i < 5 && closed.isEmpty(); ++i) {
        send(record);
        QTest::qWait(100);
    }
    ASSERT_TRUE(closed.count() == 1 || closed.wait(2000));
    // The close must come between 800 ms and 2 s after the last data packet.
    EXPECT_GE(silence.elapsed(), 800);
    EXPECT_LE(silence.elapsed(), 2000);
    EXPECT_TRUE(stream.wait(1000)) << "the stream thread ended";
    // The watchdog ends the thread, but the stream stays open, and reopening it is refused, until
    // its owner calls close.
    EXPECT_TRUE(stream.isOpen()) << "until the owner closes it";
    EXPECT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), AlreadyOpen);
    EXPECT_EQ(stream.close(), Ok);
    ASSERT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), Ok);
    send(datagram(0xFFFE, 0));
    EXPECT_EQ(answers(1).size(), 1);
    // The reopened stream answers normally and does not report another close.
    EXPECT_EQ(closed.count(), 1);
}

TEST(StreamOpen, StatesAndBindFailure)
{
    if (!RadioHost::available())
        GTEST_SKIP() << "needs the test LAN (trxlan.sh)";
    FakeEngine engine;
    Stream stream(&engine);
    const quint16 port = RadioHost::freePort();
    // A null address is refused before any socket is made, and the stream counts as never opened.
    EXPECT_EQ(stream.open(QHostAddress(), port), NullAddress);
    EXPECT_EQ(stream.close(), AlreadyClosed);
    {
        QUdpSocket holder;
        ASSERT_TRUE(holder.bind(QHostAddress::Any, port));
        QueuedSpy closed(&stream, &Stream::forceClose);
        // The port is held on every address, so the bind fails. Even this failed open reports
        // forceClose, and it does so exactly once.
        EXPECT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), BindFailed);
        EXPECT_FALSE(stream.isOpen());
        EXPECT_TRUE(closed.count() == 1 || closed.wait(2000));
        QTest::qWait(20);
        EXPECT_EQ(closed.count(), 1);
    }
    EXPECT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), Ok);
    // The buttons object opens and closes together with the stream.
    EXPECT_TRUE(stream.buttonsObject()->isOpen());
    EXPECT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), AlreadyOpen);
    EXPECT_EQ(stream.close(), Ok);
    EXPECT_FALSE(stream.buttonsObject()->isOpen());
    EXPECT_EQ(stream.close(), AlreadyClosed);
}

// Real-time scheduling is taken exactly when the process may have it, and not when unwanted.
TEST(StreamOpen, TheThreadRunsRealTimeWhenTheProcessMay)
{
    if (!RadioHost::available())
        GTEST_SKIP() << "needs the test LAN (trxlan.sh)";
    bool may = false;
    // A throwaway thread tries SCHED_FIFO at priority 10, to learn whether this process may use
    // real-time scheduling at all.
    std::thread probe([&may] {
        sched_param param{};
        param.sched_priority = 10;
        may = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();

    FakeEngine engine;
    Stream stream(&engine);
    const quint16 port = RadioHost::freePort();
    ASSERT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), Ok);
    EXPECT_EQ(stream.isRealtime(), may);
    EXPECT_EQ(stream.close(), Ok);
    // Once real time is not wanted, the next open does not use it, even where the process may.
    stream.setRealtimeWanted(false);
    ASSERT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), Ok);
    EXPECT_FALSE(stream.isRealtime());
    EXPECT_EQ(stream.close(), Ok);
}
