#include <gtest/gtest.h>

#include <QTcpSocket>
#include <sys/resource.h>
#include <unistd.h>
#include <QTest>
#include <memory>
#include <vector>

#include "clientfakes.h"
#include "connectionlimiter.h"
#include "logcapture.h"

namespace {

// Real connections from several loopback addresses to a listener that hands each
// accepted descriptor to a limiter of its own.
class ConnectionLimiterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        limiter.setLimits(5, 3);
        server.onDescriptor = [this](qintptr fd) {
            if (limiter.accept(fd))
                admitted << fd;
        };
        ASSERT_TRUE(server.listen(QHostAddress::AnyIPv4));
    }

    // Connects from the given source address; true when the server kept the connection.
    bool connectFrom(const char* source)
    {
        peers.emplace_back(new QTcpSocket);
        QTcpSocket* peer = peers.back().get();
        EXPECT_TRUE(peer->bind(QHostAddress(QString::fromLatin1(source)), 0));
        const int before = admitted.size();
        peer->connectToHost(QHostAddress::LocalHost, server.serverPort());
        EXPECT_TRUE(peer->waitForConnected(3000));
        // Admitted, or closed by the server.
        (void)QTest::qWaitFor([&] { return admitted.size() > before || peer->state() != QAbstractSocket::ConnectedState; },
            3000);
        return admitted.size() > before && peer->state() == QAbstractSocket::ConnectedState;
    }

    ConnectionLimiter limiter;
    DescriptorServer server;
    QList<qintptr> admitted;
    std::vector<std::unique_ptr<QTcpSocket>> peers;
};

TEST_F(ConnectionLimiterTest, BoundsPerAddressAndInTotalAndPlacesComeBack)
{
    LogCapture log;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(connectFrom("127.0.0.1")) << i;
    EXPECT_FALSE(connectFrom("127.0.0.1")) << "a fourth from one address is closed at once";
    EXPECT_EQ(log.count(QtWarningMsg), 1);
    EXPECT_TRUE(connectFrom("127.0.0.2")) << "other hosts are still served";
    EXPECT_TRUE(connectFrom("127.0.0.3"));
    EXPECT_EQ(limiter.count(), 5);
    EXPECT_FALSE(connectFrom("127.0.0.4")) << "the total is reached";
    EXPECT_EQ(limiter.count(QHostAddress("127.0.0.1")), 3);

    // A client that adopts a descriptor gives its place back when it goes; one that
    // is refused later gives it back when its descriptor is closed.
    const quint64 place = limiter.claim(admitted.at(0));
    EXPECT_NE(place, 0u);
    EXPECT_EQ(limiter.claim(admitted.at(0)), 0u) << "claimed once";
    limiter.release(place);
    limiter.release(place);
    EXPECT_EQ(limiter.count(), 4);
    limiter.drop(admitted.at(1));
    EXPECT_EQ(limiter.count(QHostAddress("127.0.0.1")), 1);
    EXPECT_TRUE(connectFrom("127.0.0.1"));
    EXPECT_TRUE(connectFrom("127.0.0.4"));
    EXPECT_FALSE(connectFrom("127.0.0.5"));
    EXPECT_EQ(limiter.claim(12345), 0u) << "a descriptor that did not pass here";
    for (qintptr fd : admitted)
        ::close(int(fd));
}

TEST(ConnectionLimiter, DefaultsLeaveRoomUnderTheDescriptorLimit)
{
    const int total = ConnectionLimiter::defaultTotal();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY)
        EXPECT_LE(total + 64, int(std::min<rlim_t>(limit.rlim_cur, 1 << 20)));
    EXPECT_GE(total, 16);
    EXPECT_LT(ConnectionLimiter::defaultPerAddress(total), total);
}

} // namespace
