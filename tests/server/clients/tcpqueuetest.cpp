#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "tcpqueue.h"

namespace {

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
TEST(TcpQueue, ReadsTheSystemsSendQueueOfAConnection)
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
    const qint64 unsent = TcpQueue::unsent(fd);
    const qint64 unacknowledged = TcpQueue::unacknowledged(fd);
    EXPECT_GT(unsent, 0);
    EXPECT_GE(unacknowledged, unsent);
    EXPECT_LE(unacknowledged + sender->bytesToWrite(), block.size());

    // Once the peer has taken everything, nothing waits.
    peer.setReadBufferSize(0);
    qint64 received = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        received += peer.readAll().size();
        return received == block.size();
    }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return TcpQueue::unacknowledged(fd) == 0; }, 3000));
    EXPECT_EQ(TcpQueue::unsent(fd), 0);

    EXPECT_EQ(TcpQueue::unsent(-1), 0);
    EXPECT_EQ(TcpQueue::unacknowledged(-1), 0);
    EXPECT_EQ(TcpQueue::unsent(connection.server.socketDescriptor()), 0) << "a listening socket sends nothing";

    // Loopback's round trip is a few microseconds; its rate, many megabytes a second.
    const TcpQueue::Path path = TcpQueue::path(fd);
    EXPECT_GE(path.roundTripMs, 0);
    EXPECT_LT(path.roundTripMs, 100);
    EXPECT_GT(path.pacingBytesPerSecond, 1000 * 1000);
    EXPECT_EQ(TcpQueue::path(-1).roundTripMs, 0);
    EXPECT_EQ(TcpQueue::path(-1).pacingBytesPerSecond, 0);
    EXPECT_EQ(TcpQueue::path(connection.server.socketDescriptor()).roundTripMs, 0);
}

// With its unsent queue limited, the system takes little more than the limit for a
// peer that reads nothing; the rest waits in the program's own buffer.
TEST(TcpQueue, TheUnsentLimitKeepsWhatWaitsInTheProgram)
{
    StalledConnection connection;
    ASSERT_TRUE(connection.open());
    QTcpSocket* sender = connection.sender;
    constexpr int Limit = 16 * 1024;
    ASSERT_TRUE(TcpQueue::limitUnsent(sender->socketDescriptor(), Limit));
    EXPECT_FALSE(TcpQueue::limitUnsent(-1, Limit));

    const QByteArray block(1024 * 1024, 'x');
    sender->write(block);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender->bytesToWrite() < block.size(); }, 3000));
    QTest::qWait(100);
    // One more segment may be taken past the limit.
    EXPECT_LE(TcpQueue::unsent(sender->socketDescriptor()), Limit + 64 * 1024);
    EXPECT_GE(sender->bytesToWrite(), block.size() - 256 * 1024);
}

} // namespace
