/*
 * Runs ClientStorage over real loopback WebSockets: DescriptorServer accepts each socket and
 * records its descriptor, the fixture hands the newest descriptor to storage->addClient, and a
 * Peer on the test side records the texts it receives. SetUp installs nine FakeBindings S1..S9 on
 * the bridge, and makeStorage must run before any connect(), since connect() dereferences storage.
 * The tests then read placement through counts(), start replies through startAnswers(), and side
 * effects through the bindings' call lists, captured warnings and the connection limiter.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QWebSocket>
#include <memory>

#include "clientcontainer.h"
#include "clientfakes.h"
#include "clientstorage.h"
#include "connectionlimiter.h"
#include "logcapture.h"
#include "qtprinters.h"

namespace {

// Keeps every text in arrival order; startAnswers() keeps only the three-frame reply to a start
// (lines beginning "current_" plus "state;"), so periodic texts such as clientCount are left out.
struct Peer {
    Peer()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& t) { texts << t; });
    }
    // A refused peer ends in UnconnectedState instead, which is why connect() waits for either
    // state.
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    QStringList startAnswers() const
    {
        QStringList out;
        for (const QString& t : texts) {
            if (t.startsWith("current_") || t == "state;")
                out << t;
        }
        return out;
    }
    QWebSocket socket;
    QStringList texts;
};

// Worker threads, clients and their admission, with in-process WebSocket peers and
// fake device bindings S1..S9 that take one client each.
class ClientStorageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QList<SdrHardwareAbstract*> list;
        // Serials S1..S9 match the "start:S<n>,0;" messages; the vector owns the fakes and the
        // bridge gets raw pointers.
        for (int i = 1; i <= 9; ++i) {
            bindings.emplace_back(new FakeBinding(QStringLiteral("S%1").arg(i)));
            list << bindings.back().get();
        }
        bridge.controlObject.setBindings(list);
    }
    void TearDown() override
    {
        storage.reset();
        peers.clear();
    }

    // The thread number is set on the bridge before the storage is built from it.
    void makeStorage(int hardwareThreads, int threadNum = 8)
    {
        bridge.guis.threads = threadNum;
        storage = std::make_unique<ClientStorage>(bridge, nullptr, hardwareThreads);
    }

    // A new connection placed by the storage; whether it was served shows in the peer.
    Peer* connect()
    {
        peers.emplace_back(new Peer);
        Peer* peer = peers.back().get();
        // Counting descriptors first lets the wait detect this connection's descriptor, which is
        // then the last one recorded.
        const int before = server.descriptors.size();
        peer->socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.descriptors.size() > before; }, 5000));
        storage->addClient(server.descriptors.last());
        (void)QTest::qWaitFor([&] { return peer->connected() || peer->socket.state() == QAbstractSocket::UnconnectedState; },
            5000);
        return peer;
    }

    bool start(Peer* peer, const QString& serial)
    {
        // Counting from the answers already present makes a second start on the same peer wait for
        // three new ones, so six in total after a restart.
        const int before = peer->startAnswers().size();
        peer->socket.sendTextMessage(QStringLiteral("start:%1,0;").arg(serial));
        return QTest::qWaitFor([&] { return peer->startAnswers().size() >= before + 3; }, 5000);
    }

    // One entry per worker in container order, e.g. {2, 1, 1, 1} when the first worker holds two
    // started clients.
    QList<int> counts() const
    {
        QList<int> list;
        for (int i = 0; i < storage->containerCount(); ++i)
            list << storage->container(i)->clientCount();
        return list;
    }

    FakeBridge bridge;
    DescriptorServer server;
    std::vector<std::unique_ptr<FakeBinding>> bindings;
    std::unique_ptr<ClientStorage> storage;
    std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(ClientStorageTest, NewWorkersUpToTheHardwareThreadsThenTheLeastLoaded)
{
    makeStorage(4);
    // A fresh storage already has one empty worker.
    EXPECT_EQ(counts(), (QList<int>{0}));
    const QList<QList<int>> expected = {
        {0, 1}, {0, 1, 1}, {0, 1, 1, 1}, // a new worker each
        {1, 1, 1, 1},                    // all at 0 but the first: the first
        {2, 1, 1, 1},                    // equals: the first wins
        {2, 2, 1, 1},
    };
    for (int i = 0; i < expected.size(); ++i) {
        Peer* peer = connect();
        ASSERT_TRUE(peer->connected()) << i;
        // Each fake binding takes one client, so every connection starts a different serial.
        ASSERT_TRUE(start(peer, QStringLiteral("S%1").arg(i + 1))) << i;
        EXPECT_EQ(counts(), expected.at(i)) << "connection " << i + 1;
    }
}

TEST_F(ClientStorageTest, OnlyStartedClientsCountAgainstTheThreadNumber)
{
    const struct {
        int hardware;
        int threadNum;
        int idle;     // connections that never start
        int started;  // connections that start a device
        int pool;     // workers afterwards
    } cases[] = {{1, 2, 3, 2, 1}, {2, 1, 3, 2, 2}, {0, 2, 2, 2, 1}};
    for (const auto& c : cases) {
        makeStorage(c.hardware, c.threadNum);
        int serial = 1;
        for (int i = 0; i < c.idle; ++i)
            ASSERT_TRUE(connect()->connected()) << "idle connections are always served";
        for (int i = 0; i < c.started; ++i) {
            Peer* peer = connect();
            ASSERT_TRUE(peer->connected());
            ASSERT_TRUE(start(peer, QStringLiteral("S%1").arg(serial++)));
        }
        EXPECT_EQ(storage->containerCount(), c.pool);
        Peer* refused = connect();
        EXPECT_FALSE(refused->connected()) << "every worker full: closed at once";
        EXPECT_EQ(refused->socket.state(), QAbstractSocket::UnconnectedState);
        // Everything is torn down inside the loop so that the next row begins with a new storage
        // and no peers.
        for (const std::unique_ptr<Peer>& peer : peers)
            peer->socket.close();
        storage.reset();
        peers.clear();
        for (const std::unique_ptr<FakeBinding>& binding : bindings)
            ASSERT_EQ(binding->clientCount(), 0) << "the workers detach their clients when they go";
    }
}

TEST_F(ClientStorageTest, StartAnswersWithTheDeviceFactsInThreeFrames)
{
    makeStorage(1);
    // The expected answers pair each argument with its frame: R1's rates {48000, 96000} become
    // "48000.0,96000.0", the false flag becomes transceiver 0, and E1's empty list gives the frame
    // without a colon.
    FakeBinding receiver("R1", {48000.0f, 96000.0f}, false);
    FakeBinding transceiver("T1", {39062.5f}, true);
    FakeBinding empty("E1", {}, false);
    bridge.controlObject.setBindings({&receiver, &transceiver, &empty});
    const struct {
        const char* serial;
        QStringList answers;
    } cases[] = {
        {"R1", {"current_transceiver:0;", "current_sample_rate_available:48000.0,96000.0;", "state;"}},
        {"T1", {"current_transceiver:1;", "current_sample_rate_available:39062.5;", "state;"}},
        {"E1", {"current_transceiver:0;", "current_sample_rate_available;", "state;"}},
    };
    for (const auto& c : cases) {
        Peer* peer = connect();
        ASSERT_TRUE(start(peer, c.serial));
        EXPECT_EQ(peer->startAnswers(), c.answers);
    }
    storage.reset(); // detaches from the bindings of this test
}

TEST_F(ClientStorageTest, AFailedStartIsNotRetriedAndAStopAllowsANewStart)
{
    makeStorage(1);
    LogCapture log;
    Peer* unknown = connect();
    // Both starts arrive in one message; the unknown serial comes first, and S1 must stay
    // untouched.
    unknown->socket.sendTextMessage(QStringLiteral("start:nobody,0;start:S1,0;"));
    Peer* refusedPeer = connect();
    // Capacity 0 makes the first add fail and log the one warning; capacity 1 for the resend shows
    // the failed start is not tried again, as the single "add 0" proves.
    bindings[1]->capacity = 0;
    refusedPeer->socket.sendTextMessage(QStringLiteral("start:S2,0;"));
    // No answer is expected, so a fixed wait stands in for a condition.
    QTest::qWait(200);
    bindings[1]->capacity = 1;
    refusedPeer->socket.sendTextMessage(QStringLiteral("start:S2,0;"));
    QTest::qWait(200);
    EXPECT_TRUE(unknown->startAnswers().isEmpty());
    EXPECT_TRUE(refusedPeer->startAnswers().isEmpty());
    EXPECT_EQ(bindings[0]->callList(), QStringList{}) << "a start with an unknown serial cuts the start link";
    EXPECT_EQ(bindings[1]->callList(), QStringList{"add 0"});
    QStringList warnings;
    for (const LogCapture::Record& r : LogCapture::records()) {
        if (r.type == QtWarningMsg)
            warnings << r.text;
    }
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().startsWith("void ClientContainerWorker::onStart(const QString&, int)"));
    EXPECT_TRUE(warnings.first().endsWith("Error add channel!"));

    Peer* peer = connect();
    ASSERT_TRUE(start(peer, "S3"));
    peer->socket.sendTextMessage(QStringLiteral("stop;"));
    // "stop;" detaches through "remove", and the worker's count falls back to 0 before the same
    // peer starts S3 again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bindings[2]->clientCount() == 0; }, 3000));
    EXPECT_EQ(counts(), QList<int>{0});
    ASSERT_TRUE(start(peer, "S3")) << "the three answers again";
    EXPECT_EQ(peer->startAnswers().size(), 6);
    EXPECT_EQ(bindings[2]->callList(), (QStringList{"add 0", "remove", "add 0"}));
    EXPECT_EQ(counts(), QList<int>{1});
}

TEST_F(ClientStorageTest, ClientCountGoesEverySecondToStartedClientsOnly)
{
    makeStorage(2);
    Peer* a = connect();
    Peer* b = connect();
    // The idle peer never starts, so it is not counted in "clientCount:2;" and receives no text at
    // all.
    Peer* idle = connect();
    ASSERT_TRUE(start(a, "S1"));
    ASSERT_TRUE(start(b, "S2"));
    EXPECT_EQ(counts(), (QList<int>{1, 1}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->texts.contains("clientCount:2;") && b->texts.contains("clientCount:2;"); },
        3000));
    EXPECT_TRUE(idle->texts.isEmpty());
}

TEST_F(ClientStorageTest, ADisconnectDetachesAtOnceAndAWorkerWithoutDspChannelsClosesTheConnection)
{
    makeStorage(1);
    Peer* peer = connect();
    ASSERT_TRUE(start(peer, "S1"));
    peer->socket.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bindings[0]->clientCount() == 0; }, 3000));
    EXPECT_EQ(bindings[0]->callList(), (QStringList{"add 0", "remove"}));
    EXPECT_EQ(counts(), QList<int>{0});

    // With DSP channels unavailable, the next connection is closed unserved and logs exactly one
    // warning.
    bridge.dsp.withChannels = false;
    LogCapture log;
    Peer* refused = connect();
    EXPECT_FALSE(refused->connected());
    EXPECT_EQ(log.count(QtWarningMsg), 1);
}

TEST_F(ClientStorageTest, AWorkerTicksOnlyWhileItHasAStartedClient)
{
    makeStorage(1);
    ClientContainer* worker = storage->container(0);
    EXPECT_FALSE(worker->isTicking()) << "nobody connected";
    Peer* peer = connect();
    ASSERT_TRUE(peer->connected());
    // The short wait lets any tick that a bare connection would cause show up before the check.
    QTest::qWait(20);
    EXPECT_FALSE(worker->isTicking()) << "a connection that has not started costs no tick";
    ASSERT_TRUE(start(peer, "S1"));
    EXPECT_TRUE(worker->isTicking());
    peer->socket.sendTextMessage("stop;");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !worker->isTicking(); }, 3000)) << "stopped";
    ASSERT_TRUE(start(peer, "S1"));
    // Closing a started peer must both stop the ticking and remove the client, leaving counts() at
    // {0}.
    peer->socket.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !worker->isTicking() && counts() == QList<int>{0}; }, 3000))
        << "gone, and deleted by the last tick";
}

// A connection holds its place under the server's bounds until its client is deleted,
// or until its descriptor is closed unserved.
TEST_F(ClientStorageTest, AConnectionHoldsItsPlaceUntilItsClientGoes)
{
    makeStorage(1);
    ConnectionLimiter& limiter = ConnectionLimiter::instance();
    const int before = limiter.count();
    // Routing accepts through the limiter makes each served connection raise its count by one
    // until the client is deleted.
    server.onDescriptor = [&](qintptr fd) {
        if (limiter.accept(fd))
            server.descriptors << fd;
    };
    Peer* peer = connect();
    ASSERT_TRUE(peer->connected());
    ASSERT_TRUE(start(peer, "S1"));
    EXPECT_EQ(limiter.count(), before + 1);
    peer->socket.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return limiter.count() == before; }, 3000));

    // A connection refused for lack of DSP channels must give its limiter place back, so the count
    // returns to its starting value.
    bridge.dsp.withChannels = false;
    LogCapture log;
    EXPECT_FALSE(connect()->connected());
    EXPECT_EQ(limiter.count(), before) << "closed unserved";
}

} // namespace
