#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <vector>

#include "drainmeter.h"

namespace {

// A peer that acknowledges at a steady rate for a while: one sample every 20 ms.
struct Link {
    DrainMeter meter;
    qint64 nowMs = 1000;
    quint64 acked = 0;
    void carry(qint64 bytesPerSecond, qint64 forMs)
    {
        for (qint64 t = 0; t < forMs; t += DrainMeter::SampleMs) {
            nowMs += DrainMeter::SampleMs;
            acked += static_cast<quint64>(bytesPerSecond * DrainMeter::SampleMs / 1000);
            meter.record(nowMs, acked);
        }
    }
};

TEST(DrainMeter, IsUnknownUntilATenthOfASecondHasBeenMeasured)
{
    Link link;
    EXPECT_EQ(link.meter.bytesPerSecond(), -1);
    link.carry(150000, 80);
    EXPECT_EQ(link.meter.bytesPerSecond(), -1);
    EXPECT_FALSE(link.meter.isStalled());
    link.carry(150000, 40);
    EXPECT_EQ(link.meter.bytesPerSecond(), 150000);
}

// The rate follows a link that slows down within a tenth of a second, and one that
// speeds up over about a second; a pause without samples is left out.
TEST(DrainMeter, FollowsASlowerLinkAtOnceAndAFasterOneOverASecond)
{
    struct Step {
        qint64 rate;
        qint64 forMs;
        qint64 low;
        qint64 high;
        bool stalled;
    };
    const std::vector<Step> steps = {
        {700000, 2000, 690000, 700000, false},
        {150000, 200, 140000, 160000, false}, // slower: the last tenth decides
        {150000, 2000, 145000, 155000, false},
        {700000, 300, 150000, 400000, false}, // faster: the last second holds it back
        {700000, 1500, 690000, 700000, false},
        {0, 300, 0, 0, false},                // a pause of the peer
        {0, 900, 0, 0, true},                 // a second without anything taken
    };
    Link link;
    for (const Step& step : steps) {
        link.carry(step.rate, step.forMs);
        EXPECT_GE(link.meter.bytesPerSecond(), step.low) << step.rate << " for " << step.forMs << " ms";
        EXPECT_LE(link.meter.bytesPerSecond(), step.high) << step.rate << " for " << step.forMs << " ms";
        EXPECT_EQ(link.meter.isStalled(), step.stalled) << step.rate << " for " << step.forMs << " ms";
    }

    // Nothing offered for five seconds, then a steady stream: the pause is no stall.
    link.carry(50000, 1000);
    link.nowMs += 5000;
    link.acked += 10;
    link.meter.record(link.nowMs, link.acked);
    link.carry(50000, 200);
    EXPECT_FALSE(link.meter.isStalled());
    EXPECT_EQ(link.meter.bytesPerSecond(), 50000);
}

// A sample at the same time, or with a smaller total, changes nothing.
TEST(DrainMeter, IgnoresSamplesThatDoNotMoveForward)
{
    Link link;
    link.carry(100000, 1000);
    const qint64 rate = link.meter.bytesPerSecond();
    link.meter.record(link.nowMs, link.acked + 1000000);
    link.meter.record(link.nowMs - 5, link.acked + 1000000);
    EXPECT_EQ(link.meter.bytesPerSecond(), rate);
}

// The system's queues of a real connection: what the peer has not taken yet shows as
// unsent and unacknowledged; a closed or foreign descriptor reads 0.
TEST(DrainMeter, ReadsTheSystemsSendQueueOfAConnection)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket peer;
    peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(server.waitForNewConnection(3000));
    QTcpSocket* sender = server.nextPendingConnection();
    ASSERT_TRUE(peer.waitForConnected(3000));
    peer.setReadBufferSize(1);

    const QByteArray block(256 * 1024, 'x');
    sender->write(block);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender->bytesToWrite() < block.size(); }, 3000));
    QTest::qWait(50);
    const qintptr fd = sender->socketDescriptor();
    const qint64 unsent = DrainMeter::unsent(fd);
    const qint64 unacknowledged = DrainMeter::unacknowledged(fd);
    EXPECT_GT(unsent, 0);
    EXPECT_GE(unacknowledged, unsent);
    EXPECT_LE(unacknowledged + sender->bytesToWrite(), block.size());

    // The peer takes everything: the acknowledged bytes make the rate.
    DrainMeter meter;
    meter.update(fd, 0);
    peer.setReadBufferSize(0);
    qint64 received = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        received += peer.readAll().size();
        return received == block.size();
    }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return DrainMeter::unacknowledged(fd) == 0; }, 3000));
    meter.update(fd, 5);
    EXPECT_EQ(meter.bytesPerSecond(), -1) << "samples closer than SampleMs are skipped";
    meter.update(fd, 200);
    EXPECT_GE(meter.bytesPerSecond(), (block.size() - unacknowledged) * 1000 / 200);
    EXPECT_LE(meter.bytesPerSecond(), block.size() * 1000 / 200);
    EXPECT_EQ(DrainMeter::unsent(fd), 0);

    EXPECT_EQ(DrainMeter::unsent(-1), 0);
    EXPECT_EQ(DrainMeter::unacknowledged(-1), 0);
    EXPECT_EQ(DrainMeter::unsent(server.socketDescriptor()), 0) << "a listening socket sends nothing";
    delete sender;
}

} // namespace
