#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <vector>

#include "drainmeter.h"

namespace {

// A peer that acknowledges at a steady rate for a while: one sample every 20 ms. The
// program offers what the stream brings; the path's round trip and its limits are set
// by the test.
struct Link {
    DrainMeter meter;
    qint64 nowMs = 1000;
    DrainMeter::Reading reading;
    // The peer's receive window holds the sender back: a slow reader.
    bool windowFull = false;
    void carry(qint64 bytesPerSecond, qint64 forMs, qint64 offeredPerSecond = 0)
    {
        for (qint64 t = 0; t < forMs; t += DrainMeter::SampleMs) {
            nowMs += DrainMeter::SampleMs;
            reading.acked += static_cast<quint64>(bytesPerSecond * DrainMeter::SampleMs / 1000);
            if (windowFull)
                reading.receiverLimitedUs += DrainMeter::SampleMs * 1000;
            meter.offer(offeredPerSecond * DrainMeter::SampleMs / 1000);
            meter.record(nowMs, reading);
        }
    }
    void roundTrip(qint64 smoothedMs, qint64 lowestMs)
    {
        reading.roundTripUs = smoothedMs * 1000;
        reading.minRoundTripUs = lowestMs * 1000;
    }
};

TEST(DrainMeter, IsUnknownUntilATenthOfASecondHasBeenMeasured)
{
    Link link;
    EXPECT_EQ(link.meter.bytesPerSecond(), -1);
    EXPECT_EQ(link.meter.budget(), DrainMeter::MinBudget);
    link.carry(150000, 80);
    EXPECT_EQ(link.meter.bytesPerSecond(), -1);
    EXPECT_FALSE(link.meter.isStalled());
    link.carry(150000, 40);
    EXPECT_EQ(link.meter.bytesPerSecond(), 150000);
}

// The rate of a slow reader follows it when it slows down within a tenth of a second,
// and when it speeds up over about a second; a pause without samples is left out.
TEST(DrainMeter, FollowsASlowerReaderAtOnceAndAFasterOneOverASecond)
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
    link.windowFull = true;
    for (const Step& step : steps) {
        link.carry(step.rate, step.forMs, 700000);
        EXPECT_GE(link.meter.bytesPerSecond(), step.low) << step.rate << " for " << step.forMs << " ms";
        EXPECT_LE(link.meter.bytesPerSecond(), step.high) << step.rate << " for " << step.forMs << " ms";
        EXPECT_EQ(link.meter.isStalled(), step.stalled) << step.rate << " for " << step.forMs << " ms";
    }

    // Nothing offered for five seconds, then a steady stream: the pause is no stall.
    link.carry(50000, 1000, 50000);
    link.nowMs += 5000;
    link.reading.acked += 10;
    link.meter.record(link.nowMs, link.reading);
    link.carry(50000, 200, 50000);
    EXPECT_FALSE(link.meter.isStalled());
    EXPECT_EQ(link.meter.bytesPerSecond(), 50000);
}

// Behind a long round trip a peer's acknowledgements come in bursts, one a round trip:
// the windows span several round trips, so the rate stays steady between them.
TEST(DrainMeter, ARateBehindALongRoundTripStaysSteadyBetweenBurstsOfAcknowledgements)
{
    Link link;
    link.roundTrip(200, 200);
    link.windowFull = true; // the short window counts
    qint64 lowest = -1;
    qint64 highest = -1;
    for (int step = 0; step < 250; ++step) {
        // 140 kB at once every tenth step: 700 kB/s.
        link.carry(step % 10 == 9 ? 7000000 : 0, DrainMeter::SampleMs);
        if (step >= 50) {
            const qint64 rate = link.meter.bytesPerSecond();
            lowest = lowest < 0 ? rate : std::min(lowest, rate);
            highest = std::max(highest, rate);
        }
    }
    EXPECT_GE(lowest, 600000);
    EXPECT_LE(highest, 800000);
}

// How much may wait: at the measured rate for half a second, and while the path shows
// no limit of its own, also what the stream brings in a few round trips (TCP opening
// its window on a long link). A queue on the path, a loss or a full receive window
// withdraw the allowance for a while.
TEST(DrainMeter, TheBudgetAllowsForAWindowThatOpensOnlyWhileThePathShowsNoLimit)
{
    constexpr qint64 Stream = 700000;
    constexpr qint64 Ramp = 100000; // acknowledged while the window opens
    struct Case {
        const char* what;
        qint64 roundTripMs;
        qint64 lowestMs;
        bool recovering;
        quint64 receiverLimitedUs;
        bool room;
        qint64 budget; // expected, within 5 %
    };
    const std::vector<Case> cases = {
        {"a long link opening its window", 200, 195, false, 0, true, Stream * 800 / 1000},
        {"the longest allowance", 1500, 1500, false, 0, true, Stream * DrainMeter::MaxRoomMs / 1000},
        {"a short link", 2, 1, false, 0, true, DrainMeter::MinBudget},
        {"a queue on the path", 400, 200, false, 0, false, DrainMeter::MinBudget},
        {"a loss being repaired", 200, 195, true, 0, false, DrainMeter::MinBudget},
        {"a full receive window", 200, 195, false, 3000, false, DrainMeter::MinBudget},
    };
    for (const Case& c : cases) {
        Link link;
        link.roundTrip(c.roundTripMs, c.lowestMs);
        link.carry(Ramp, 2000, Stream);
        link.reading.recovering = c.recovering;
        link.reading.receiverLimitedUs = c.receiverLimitedUs;
        link.carry(Ramp, 100, Stream);
        link.reading.recovering = false;
        EXPECT_EQ(link.meter.hasRoom(), c.room) << c.what;
        const qint64 expected = std::max(c.budget, Ramp * DrainMeter::DelayMs / 1000);
        EXPECT_NEAR(double(link.meter.budget()), double(expected), 0.05 * double(expected)) << c.what;
        if (c.recovering || c.receiverLimitedUs) {
            // The limit counts for at least two seconds, and for eight round trips.
            link.carry(Ramp, DrainMeter::LimitMemoryMs - 200, Stream);
            EXPECT_FALSE(link.meter.hasRoom()) << c.what;
            link.carry(Ramp, 200, Stream);
            EXPECT_TRUE(link.meter.hasRoom()) << c.what;
        }
    }

    // TCP pausing by itself on a path with room (a probe of the path: a few packets a
    // round trip for a fifth of a second) leaves the rate of the last second standing.
    Link probed;
    probed.roundTrip(20, 20);
    probed.carry(Stream, 2000, Stream);
    probed.carry(100000, 200, Stream);
    EXPECT_TRUE(probed.meter.hasRoom());
    EXPECT_GE(probed.meter.bytesPerSecond(), Stream * 3 / 4);

    // This program's own pause (a busy machine) on a path with room: nothing offered or
    // taken for 400 ms, then a burst. The best rate of the last seconds still stands,
    // for a few seconds and no longer.
    Link paused;
    paused.roundTrip(20, 20);
    paused.carry(Stream, 3000, Stream);
    paused.carry(0, 400, 0);
    EXPECT_GE(paused.meter.budget(), Stream * DrainMeter::DelayMs / 1000 * 95 / 100);
    paused.carry(Stream / 10, 6000, Stream / 10);
    EXPECT_NEAR(double(paused.meter.bytesPerSecond()), double(Stream / 10), Stream / 100.0);

    // No measurement yet, or nothing offered: the floor.
    Link fresh;
    fresh.roundTrip(300, 300);
    fresh.carry(0, 20);
    EXPECT_TRUE(fresh.meter.hasRoom());
    EXPECT_EQ(fresh.meter.budget(), DrainMeter::MinBudget);
}

// A sample at the same time, or with a smaller total, changes nothing.
TEST(DrainMeter, IgnoresSamplesThatDoNotMoveForward)
{
    Link link;
    link.carry(100000, 1000);
    const qint64 rate = link.meter.bytesPerSecond();
    DrainMeter::Reading ahead = link.reading;
    ahead.acked += 1000000;
    link.meter.record(link.nowMs, ahead);
    link.meter.record(link.nowMs - 5, ahead);
    DrainMeter::Reading behind = link.reading;
    behind.acked -= 1;
    link.meter.record(link.nowMs + 20, behind);
    EXPECT_EQ(link.meter.bytesPerSecond(), rate);
}

// A connection on loopback whose receiving end takes nothing until told to.
struct StalledConnection {
    QTcpServer server;
    QTcpSocket peer;
    QTcpSocket* sender = nullptr;
    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!server.waitForNewConnection(3000) || !peer.waitForConnected(3000))
            return false;
        sender = server.nextPendingConnection();
        peer.setReadBufferSize(1);
        return true;
    }
    ~StalledConnection() { delete sender; }
};

// The system's queues of a real connection: what the peer has not taken yet shows as
// unsent and unacknowledged; a closed or foreign descriptor reads 0.
TEST(DrainMeter, ReadsTheSystemsSendQueueOfAConnection)
{
    StalledConnection connection;
    ASSERT_TRUE(connection.open());
    QTcpSocket* sender = connection.sender;
    QTcpSocket& peer = connection.peer;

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
    EXPECT_FALSE(meter.hasRoom()) << "the peer's full receive window is a limit of the path";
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
    EXPECT_GT(meter.roundTripUs(), 0);
    EXPECT_EQ(DrainMeter::unsent(fd), 0);

    EXPECT_EQ(DrainMeter::unsent(-1), 0);
    EXPECT_EQ(DrainMeter::unacknowledged(-1), 0);
    EXPECT_EQ(DrainMeter::unsent(connection.server.socketDescriptor()), 0) << "a listening socket sends nothing";
}

// With its unsent queue limited, the system takes little more than the limit for a
// peer that reads nothing; the rest waits in the program's own buffer.
TEST(DrainMeter, TheUnsentLimitKeepsWhatWaitsInTheProgram)
{
    StalledConnection connection;
    ASSERT_TRUE(connection.open());
    QTcpSocket* sender = connection.sender;
    constexpr int Limit = 16 * 1024;
    ASSERT_TRUE(DrainMeter::limitUnsent(sender->socketDescriptor(), Limit));
    EXPECT_FALSE(DrainMeter::limitUnsent(-1, Limit));

    const QByteArray block(1024 * 1024, 'x');
    sender->write(block);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender->bytesToWrite() < block.size(); }, 3000));
    QTest::qWait(100);
    // One more segment may be taken past the limit.
    EXPECT_LE(DrainMeter::unsent(sender->socketDescriptor()), Limit + 64 * 1024);
    EXPECT_GE(sender->bytesToWrite(), block.size() - 256 * 1024);
}

} // namespace
