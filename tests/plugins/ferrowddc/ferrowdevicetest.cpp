#include <QElapsedTimer>
#include <QThread>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <cmath>

#include "fakeengine.h"
#include "ferrowdevice.h"
#include "ferrowpackets.h"
#include "udppeer.h"

using namespace TestPackets;

namespace {

// Feeds one packet through the link's packet logic; true when it was acknowledged.
bool feed(FerrowDevice& link, QByteArray& packet)
{
    // The buffer is handed over in place, so after the call the packet holds the acknowledgement
    // that the tests read back.
    return link.receiverProcess(reinterpret_cast<unsigned char*>(packet.data()), packet.size());
}

// Each value is its 24-bit code divided by 8388607 and multiplied by gain, so 0x7FFFFF gives
// exactly gain.
void expectDecoded(const FakeEngine::Block& block, int receiver, const Codes& codes, double gain)
{
    ASSERT_EQ(block.receiver, receiver);
    ASSERT_EQ(block.samples.size(), samples);
    for (int i = 0; i < samples; ++i) {
        EXPECT_DOUBLE_EQ(block.samples[i].re, codes[i].first / 8388607.0 * gain) << i;
        EXPECT_DOUBLE_EQ(block.samples[i].im, codes[i].second / 8388607.0 * gain) << i;
    }
}

} // namespace

TEST(FerrowDeviceTest, DecodesScalesAndAcknowledgesInSequence)
{
    FakeEngine engine;
    FerrowDevice link(&engine);
    // Packet 0 carries the two extremes and a pair of codes -1 and 1 at the front; the other
    // packets carry ramp(n).
    Codes extremes = ramp(3);
    extremes[0] = {0x7FFFFF, -0x800000};
    extremes[1] = {-1, 1};
    for (int n = 0; n < 3; ++n) {
        // Sequence numbers 0, 1 and 2 go with receivers 0, 1 and 0.
        QByteArray p = samplePacket(static_cast<std::uint16_t>(n), n % 2, n == 0 ? extremes : ramp(n));
        ASSERT_TRUE(feed(link, p));
        EXPECT_EQ(get(p, 4, 2), 0u) << "the acknowledgement carries a zero data flag";
        EXPECT_EQ(get(p, 6, 2), static_cast<std::uint64_t>(n));
        EXPECT_EQ(static_cast<unsigned char>(p[8]), 0x5A);
    }
    const auto blocks = engine.blocks();
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_DOUBLE_EQ(blocks[0].samples[0].re, 1.0);
    // -0x800000 decodes slightly below -1; nothing clamps it.
    EXPECT_DOUBLE_EQ(blocks[0].samples[0].im, -8388608.0 / 8388607.0);
    expectDecoded(blocks[0], 0, extremes, 1.0);
    expectDecoded(blocks[1], 1, ramp(1), 1.0);

    // -20 dB scales by 10^(-20/20) = 0.1.
    link.setPreampCoeff(-20.0);
    QByteArray p = samplePacket(3, 0, ramp(9));
    ASSERT_TRUE(feed(link, p));
    ASSERT_EQ(engine.blocks().size(), 4);
    for (int i = 0; i < samples; ++i)
        EXPECT_NEAR(engine.blocks()[3].samples[i].re, ramp(9)[i].first / 8388607.0 * 0.1, 1e-12);
}

TEST(FerrowDeviceTest, RepeatsAreAnsweredFromHistoryWithoutSamples)
{
    FakeEngine engine;
    FerrowDevice link(&engine);
    for (int n = 0; n < 10; ++n) {
        QByteArray p = samplePacket(static_cast<std::uint16_t>(n), 0, ramp(n));
        ASSERT_TRUE(feed(link, p));
    }
    // Packets 2..9 are remembered; 1 has left the history.
    QByteArray repeat = samplePacket(4, 1, ramp(77));
    // A repeat of packet 4 with another receiver, other samples and a changed first byte, so the
    // acknowledgement can only match if it comes from the history.
    repeat[0] = 0x11;
    ASSERT_TRUE(feed(link, repeat));
    EXPECT_EQ(repeat, [] {
        QByteArray stored = samplePacket(4, 0, ramp(4));
        stored[4] = stored[5] = 0;
        return stored;
    }()) << "the stored packet, header included, is what is acknowledged";
    // An older repeat is acknowledged again without its samples, and a run of
    // them never realigns the link backwards.
    for (int round = 0; round < 40; ++round) {
        // Packet 1 is older than the history, so each of these 40 counts as late. 40 is more than
        // the 34 unexpected packets that realign a stream, yet no realign happens.
        QByteArray old = samplePacket(1, 0, ramp(1));
        EXPECT_TRUE(feed(link, old));
        EXPECT_EQ(get(old, 4, 2), 0u);
    }
    QByteArray next = samplePacket(10, 0, ramp(10));
    EXPECT_TRUE(feed(link, next));
    // Ten blocks come from the first run and one from packet 10; the repeats added none.
    EXPECT_EQ(engine.blocks().size(), 11);
    EXPECT_EQ(link.counters().repeated, 1u);
    EXPECT_EQ(link.counters().late, 40u);
    EXPECT_EQ(link.counters().realigned, 0u);
}

TEST(FerrowDeviceTest, RealignsAfterABurstOfLoss)
{
    FakeEngine engine;
    FerrowDevice link(&engine);
    // After construction 0 is expected, so packets 460 to 492 (33 of them) are unexpected and go
    // unacknowledged.
    const std::uint16_t s = 500;
    for (int i = 0; i < 33; ++i) {
        QByteArray p = samplePacket(static_cast<std::uint16_t>(s - 40 + i), 0, ramp(i));
        EXPECT_FALSE(feed(link, p)) << i;
    }
    QByteArray p = samplePacket(s, 0, ramp(1));
    ASSERT_TRUE(feed(link, p)) << "the 34th unexpected packet realigns";
    EXPECT_EQ(get(p, 4, 2), 0u);
    // After the realign, 501 to 507 are acknowledged with their own numbers but give the engine
    // nothing; 508 is the first packet decoded.
    for (int k = 1; k <= 7; ++k) {
        QByteArray q = samplePacket(static_cast<std::uint16_t>(s + k), 0, ramp(k));
        EXPECT_TRUE(feed(link, q)) << k;
        EXPECT_EQ(get(q, 6, 2), static_cast<std::uint64_t>(s + k));
    }
    EXPECT_TRUE(engine.blocks().isEmpty());
    QByteArray next = samplePacket(s + 8, 1, ramp(8));
    ASSERT_TRUE(feed(link, next));
    ASSERT_EQ(engine.blocks().size(), 1);
    expectDecoded(engine.blocks()[0], 1, ramp(8), 1.0);
    EXPECT_EQ(link.counters().realigned, 1u);
}

TEST(FerrowDeviceTest, ARestartedStreamIsTakenFromItsFirstPacket)
{
    FakeEngine engine;
    FerrowDevice link(&engine);
    for (int n = 0; n < 5; ++n) {
        QByteArray p = samplePacket(static_cast<std::uint16_t>(n), 0, ramp(n));
        ASSERT_TRUE(feed(link, p));
    }
    // After resync any number starts the new stream, here 700; old packet 3 is then neither handed
    // on nor answered from the history.
    link.resync();
    for (std::uint16_t s : {std::uint16_t(700), std::uint16_t(701)}) {
        QByteArray p = samplePacket(s, 1, ramp(s));
        EXPECT_TRUE(feed(link, p)) << s;
    }
    QByteArray old = samplePacket(3, 0, ramp(3));
    feed(link, old);
    EXPECT_EQ(engine.blocks().size(), 7) << "the last stream's packets are not handed on again";
    EXPECT_EQ(link.counters().repeated, 0u) << "nor answered from the last stream's history";
}

TEST(FerrowDeviceTest, AGainThatIsNotAPositiveNumberIsRefused)
{
    // No engine is needed just to set the gain.
    FerrowDevice link(nullptr);
    link.setPreampCoeff(-6.0);
    const double kept = link.gain();
    // 1e6 dB would be 10^50000, which overflows to infinity, and -1e6 dB underflows to 0, so both
    // are refused like NaN and the infinities.
    for (double dB : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e6, -1e6}) {
        link.setPreampCoeff(dB);
        EXPECT_EQ(link.gain(), kept) << dB;
    }
}

TEST(FerrowDeviceTest, SequenceWrapsAfter65535)
{
    FakeEngine engine;
    FerrowDevice link(&engine);
    link.resync(); // as after a Start: the next packet begins the stream
    // 65535 is followed by 0 and 1: the wrap counts as the next number.
    for (std::uint16_t s : {std::uint16_t(65535), std::uint16_t(0), std::uint16_t(1)}) {
        QByteArray p = samplePacket(s, 0, ramp(s));
        EXPECT_TRUE(feed(link, p)) << s;
    }
    EXPECT_EQ(engine.blocks().size(), 3);
}

TEST(FerrowDeviceTest, WrongSizedSamplePacketsAreDroppedAndCounted)
{
    FakeEngine engine;
    FerrowDevice link(&engine);
    // Sizes one byte short of and one byte over the real packet are refused, as are far-off ones.
    for (int size : {10, 1209, 1211, 4000}) {
        QByteArray p = samplePacket(0, 0, ramp(0));
        p.resize(size);
        EXPECT_FALSE(feed(link, p)) << size;
    }
    EXPECT_TRUE(engine.blocks().isEmpty());
    EXPECT_EQ(link.counters().badSize, 4u);
    QByteArray good = samplePacket(0, 0, ramp(0));
    EXPECT_TRUE(feed(link, good)) << "the expected number is untouched";
}

class FerrowDeviceSocketTest : public ::testing::Test
{
protected:
    std::uint16_t port = UdpPeer::freePort();
    UdpPeer receiver{QStringLiteral("127.0.0.2"), port};
    FakeEngine engine;
    FerrowDevice link{&engine};

    void SetUp() override
    {
        ASSERT_TRUE(receiver.isBound());
        ASSERT_TRUE(link.open(QHostAddress(QStringLiteral("127.0.0.2")), port));
    }

    // The link's own datagrams (acknowledgements, requests) as the receiver sees them.
    bool nextFromLink(QByteArray& d, int timeoutMs = 1000)
    {
        QString from;
        std::uint16_t fromPort = 0;
        if (!receiver.receive(d, timeoutMs, &from, &fromPort))
            return false;
        EXPECT_EQ(fromPort, port) << "the link sends from the receiver's port number";
        return true;
    }

    // Acknowledgements that reach the receiver: until `expected` have come, then a
    // little longer so that one too many is seen too. Their sequence numbers, in order.
    QList<std::uint16_t> acknowledgements(int expected)
    {
        QList<std::uint16_t> numbers;
        QByteArray d;
        while (numbers.size() < expected && nextFromLink(d, 2000))
            numbers.append(static_cast<std::uint16_t>(get(d, 6, 2)));
        while (nextFromLink(d, 100))
            numbers.append(static_cast<std::uint16_t>(get(d, 6, 2)));
        return numbers;
    }

    // Sends a run of sample packets, each with its own samples (ramp of its number
    // plus `seed`).
    void sendStream(std::uint16_t first, int count, int seed)
    {
        for (int i = 0; i < count; ++i) {
            const auto s = static_cast<std::uint16_t>(first + i);
            // Samples depend on the packet number plus seed, so a block decoded from the wrong
            // stream shows up as a mismatch.
            receiver.sendTo(QStringLiteral("127.0.0.1"), port, samplePacket(s, 0, ramp(s + seed)));
        }
    }

    bool readWithin(QByteArray& d, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            // read hands out queued non-sample datagrams; it is polled every 2 ms until ms have
            // passed.
            if (link.read(d))
                return true;
            QThread::msleep(2);
        }
        return false;
    }
};

TEST_F(FerrowDeviceSocketTest, StreamsRepliesAndRequestsOverOneSocket)
{
    EXPECT_FALSE(link.open(QHostAddress(QStringLiteral("127.0.0.2")), port)) << "already open";
    receiver.sendTo(QStringLiteral("127.0.0.1"), port, samplePacket(0, 1, ramp(5)));
    QByteArray ack;
    ASSERT_TRUE(nextFromLink(ack));
    ASSERT_EQ(ack.size(), 10);
    // The acknowledgement is the packet's first 10 bytes with bytes 4 and 5 cleared.
    EXPECT_EQ(ack, samplePacket(0, 1, ramp(5)).left(10).replace(4, 2, QByteArray(2, '\0')));
    ASSERT_EQ(engine.blocks().size(), 1);
    expectDecoded(engine.blocks()[0], 1, ramp(5), 1.0);

    // A non-sample datagram from the receiver is queued for read unchanged.
    const QByteArray answer = reply(0x08, QByteArray("xyz"));
    receiver.sendTo(QStringLiteral("127.0.0.1"), port, answer);
    QByteArray got;
    ASSERT_TRUE(readWithin(got, 1000));
    EXPECT_EQ(got, answer);

    // write sends straight to the receiver.
    link.write(reply(0x1A));
    ASSERT_TRUE(nextFromLink(got));
    EXPECT_EQ(got, reply(0x1A));
}

TEST_F(FerrowDeviceSocketTest, ForeignAndShortDatagramsNeverReachTheCommandLayer)
{
    UdpPeer stranger(QStringLiteral("127.0.0.3"), 0);
    stranger.sendTo(QStringLiteral("127.0.0.1"), port, reply(0x08));
    stranger.sendTo(QStringLiteral("127.0.0.1"), port, samplePacket(0, 0, ramp(0)));
    // One byte counts as too short; a sample packet cut to 600 bytes counts as a bad size.
    receiver.sendTo(QStringLiteral("127.0.0.1"), port, QByteArray("\x12"));
    receiver.sendTo(QStringLiteral("127.0.0.1"), port, samplePacket(0, 0, ramp(0)).left(600));
    receiver.sendTo(QStringLiteral("127.0.0.1"), port, reply(0x05));
    QByteArray got;
    ASSERT_TRUE(readWithin(got, 1000));
    EXPECT_EQ(got, reply(0x05)) << "only the receiver's own reply arrives";
    QThread::msleep(20);
    EXPECT_FALSE(link.read(got));
    EXPECT_TRUE(engine.blocks().isEmpty());
    EXPECT_FALSE(nextFromLink(got, 50)) << "nothing acknowledged";
    const auto counters = link.counters();
    EXPECT_EQ(counters.tooShort, 1u);
    EXPECT_EQ(counters.badSize, 1u);
}

TEST_F(FerrowDeviceSocketTest, ReplyQueueIsBounded)
{
    // Replies arrive faster than anyone reads them: every one past maxReadQueue is dropped and
    // counted as overflow.
    for (int i = 0; i < FerrowDevice::maxReadQueue + 50; ++i)
        receiver.sendTo(QStringLiteral("127.0.0.1"), port, reply(static_cast<std::uint16_t>(0x100 + i)));
    QElapsedTimer t;
    t.start();
    // The link takes datagrams on its own thread, so the test waits until the 50 drops are
    // counted.
    while (link.counters().overflow < 50 && t.elapsed() < 2000)
        QThread::msleep(5);
    EXPECT_EQ(link.counters().overflow, 50u);
    QByteArray got;
    int count = 0;
    while (link.read(got))
        ++count;
    EXPECT_EQ(count, FerrowDevice::maxReadQueue);
}

TEST(FerrowDeviceBindTest, PortHeldByAnotherSocketFailsOpen)
{
    // A socket without address sharing holds the port exclusively.
    const std::uint16_t port = UdpPeer::freePort();
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));
    FerrowDevice link(nullptr);
    EXPECT_FALSE(link.open(QHostAddress(QStringLiteral("127.0.0.2")), port));
    EXPECT_FALSE(link.isRunning());
    EXPECT_FALSE(link.isOpen());
}

TEST_F(FerrowDeviceSocketTest, AStreamStartingElsewhereIsRealignedAtItsThirtyFourthPacket)
{
    // Just below the expected 0 after open: a stream, not repeats of one.
    const std::uint16_t first = 65000;
    // Packets 65000 to 65099: acknowledgements start at index 33 (65033, the 34th packet), and
    // blocks start at index 41.
    sendStream(first, 100, 0);
    const auto acks = acknowledgements(67);
    QList<std::uint16_t> wanted;
    for (int i = 33; i < 100; ++i)
        wanted.append(static_cast<std::uint16_t>(first + i));
    EXPECT_EQ(acks, wanted) << "33 unanswered, the 34th realigns, 7 from the history, the rest processed";
    const auto blocks = engine.blocks();
    // Indexes 33 to 40 give no blocks, so the first block is packet 65041 and there are 100 - 41 =
    // 59 blocks.
    ASSERT_EQ(blocks.size(), 59);
    expectDecoded(blocks[0], 0, ramp(first + 41), 1.0);
    EXPECT_EQ(link.counters().realigned, 1u);
    EXPECT_EQ(link.counters().late, 0u);
}

TEST_F(FerrowDeviceSocketTest, AfterARestartThePreviousStreamNeverReachesTheEngine)
{
    sendStream(0, 50, 0);
    ASSERT_EQ(acknowledgements(50).size(), 50);
    // seed changes every round, so a new stream's samples never equal the previous stream's
    // samples.
    int seed = 0;
    std::uint16_t last = 49;
    // The restarted receiver numbers afresh, goes on, or starts anywhere else.
    for (std::uint16_t first : {std::uint16_t(0), std::uint16_t(50), std::uint16_t(30000)}) {
        SCOPED_TRACE(first);
        const int before = engine.blocks().size();
        // Each round begins as it would after a Start.
        link.resync();
        // A repeat of the previous stream comes before the new stream's first packet.
        receiver.sendTo(QStringLiteral("127.0.0.1"), port, samplePacket(last, 0, ramp(last + seed)));
        receiver.sendTo(QStringLiteral("127.0.0.1"), port, samplePacket(last - 3, 0, ramp(last - 3 + seed)));
        seed += 1000;
        sendStream(first, 50, seed);
        const auto acks = acknowledgements(50);
        ASSERT_EQ(acks.size(), 50) << "only the new stream is acknowledged";
        EXPECT_EQ(acks.first(), first);
        const auto blocks = engine.blocks();
        ASSERT_EQ(blocks.size(), before + 50) << "the new stream, all of it and only it, reaches the engine";
        for (int i = 0; i < 50; ++i)
            expectDecoded(blocks[before + i], 0, ramp(first + i + seed), 1.0);
        last = static_cast<std::uint16_t>(first + 49);
    }
    // Two stale repeats in each of three rounds make six.
    EXPECT_EQ(link.counters().stale, 6u);
    EXPECT_EQ(link.counters().late, 0u);
}
