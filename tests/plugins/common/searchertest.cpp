/*
 * Runs Searcher against fake UDP devices bound on loopback addresses. Each test sets the targets,
 * starts a search on the devices' port, waits for the search thread's finished signal, and then
 * reads deviceList. The tests cover model filtering, merging of repeated answers, the address an
 * answer names, the time window, the cap on records, overlapping requests, sharing the devices'
 * port with an open link, and destruction during a search.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>
#include <vector>

#include "discoveryanswer.h"
#include "logcapture.h"
#include "queuedspy.h"
#include "searcher.h"
#include "searchreq.h"

namespace {

// The two profiles differ in how they treat repeated answers: in the test at 684, pimbrel's
// profile, whose last field is true, keeps both copies, while tessmor's merges them.
const DiscoveryProfile tessmor {0x32, "KRV06", "Tessmor", false};
const DiscoveryProfile pimbrel {0x03, "KRV03", "Pimbrel", true};

// The two codes are zero, the device is not busy, and the port defaults to 50001.
QByteArray answer(quint8 id, quint32 number, const QHostAddress& address, quint16 port = 50001)
{
    return ::answer(id, number, 0, 0, address, port, 0);
}

// A device on a loopback address: answers every request with its prepared
// datagrams, each after its own delay, to the request's source address and port.
class FakeDevice
{
public:
    // Port 0 gets a free port. The other devices bind that same port on other loopback addresses,
    // so one search port reaches them all.
    FakeDevice(const QString& address, quint16 port)
    {
        EXPECT_TRUE(socket.bind(QHostAddress(address), port)) << socket.errorString().toStdString();
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] { onRequest(); });
    }
    quint16 port() const { return socket.localPort(); }
    QHostAddress address() const { return socket.localAddress(); }
    void answerWith(const QByteArray& datagram, int delayMs = 0) { answers.push_back({datagram, delayMs}); }

    QList<QByteArray> requests;
    QList<quint16> requestPorts;
    QUdpSocket socket;

private:
    // Records every request and its source port, then schedules every prepared answer, each after
    // its own delay, back to that source. The answers therefore go to the searcher's socket, not
    // to the device port.
    void onRequest()
    {
        while (socket.hasPendingDatagrams()) {
            QByteArray request(int(socket.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 fromPort = 0;
            socket.readDatagram(request.data(), request.size(), &from, &fromPort);
            requests.append(request);
            requestPorts.append(fromPort);
            for (const auto& a : answers) {
                // The answer, address and port are captured by value, so they are still valid when
                // the timer fires after this loop has ended.
                QTimer::singleShot(a.second, &socket, [this, a, from, fromPort] {
                    socket.writeDatagram(a.first, from, fromPort);
                });
            }
        }
    }
    std::vector<std::pair<QByteArray, int>> answers;
};

// Waits at most 3 s for the search thread to finish; deviceList is read only after that.
QList<Receiver> runSearch(Searcher& searcher, quint16 port)
{
    QueuedSpy finished(&searcher, &QThread::finished, QueuedSpy::CountOnly{});
    searcher.search(port);
    EXPECT_TRUE(finished.wait(3000));
    return searcher.deviceList();
}

} // namespace

TEST(Searcher, FindsEveryAnsweringDeviceAndAsksFromAFreePort)
{
    FakeDevice first("127.0.0.2", 0);
    FakeDevice second("127.0.0.3", first.port());
    FakeDevice third("127.0.0.4", first.port());
    first.answerWith(answer(0x32, 1, first.address()));
    second.answerWith(answer(0x32, 2, second.address(), 50011));
    // The third device answers as another model, so only two devices are found.
    third.answerWith(answer(0x01, 3, third.address())); // another model's device

    Searcher searcher(tessmor);
    searcher.setTargets({first.address(), second.address(), third.address()});
    const QList<Receiver> found = runSearch(searcher, first.port());

    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].serial, "KRV06000000001");
    EXPECT_EQ(found[0].address, first.address());
    EXPECT_EQ(found[1].port, 50011);
    EXPECT_TRUE(found[1].available);

    ASSERT_EQ(first.requests.size(), 1);
    EXPECT_EQ(first.requests[0], SEARCH_REQ::build(0x32));
    // The request must come from some port other than the devices' one.
    EXPECT_NE(first.requestPorts[0], first.port()) << "the search must not hold the devices' port";
}

TEST(Searcher, RepeatedAnswersKeptByTheFirstRevisionMergedByTheSecond)
{
    FakeDevice device("127.0.0.2", 0);
    device.answerWith(answer(0x32, 5, device.address()));
    device.answerWith(answer(0x32, 5, device.address()));
    device.answerWith(answer(0x03, 5, device.address()));
    device.answerWith(answer(0x03, 5, device.address()));

    Searcher second(tessmor);
    second.setTargets({device.address()});
    EXPECT_EQ(runSearch(second, device.port()).size(), 1);

    Searcher first(pimbrel);
    first.setTargets({device.address()});
    EXPECT_EQ(runSearch(first, device.port()).size(), 2);
}

TEST(Searcher, AnAnswerIsListedAtTheAddressItNames)
{
    // A radio with a second address of its own answers from one and names the other.
    FakeDevice device("127.0.0.2", 0);
    device.answerWith(answer(0x32, 1, QHostAddress("127.0.0.9"), 50011));
    device.answerWith(answer(0x32, 2, QHostAddress("127.0.0.10")));
    device.answerWith(answer(0x32, 3, device.address()));

    LogCapture log;
    Searcher searcher(tessmor);
    searcher.setTargets({device.address()});
    const QList<Receiver> found = runSearch(searcher, device.port());
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found[0].address, QHostAddress("127.0.0.9"));
    EXPECT_EQ(found[0].port, 50011);
    EXPECT_EQ(found[1].address, QHostAddress("127.0.0.10"));
    EXPECT_EQ(found[2].address, device.address());
    const QStringList warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1) << "noted once per search: " << warnings.join('|').toStdString();
    EXPECT_TRUE(warnings[0].contains("127.0.0.9")) << warnings[0].toStdString();
}

TEST(Searcher, LateAndShortAnswersAreDropped)
{
    FakeDevice device("127.0.0.2", 0);
    device.answerWith(answer(0x32, 1, device.address()));
    device.answerWith(answer(0x32, 3, device.address()).left(21));
    device.answerWith(answer(0x32, 4, device.address(), 0));
    // This answer is sent 150 ms after the search window closes. The 21-byte answer and the port-0
    // answer are refused, so only serial 1 remains.
    device.answerWith(answer(0x32, 5, device.address()), Searcher::windowMs + 150);

    Searcher searcher(tessmor);
    searcher.setTargets({device.address()});
    const QList<Receiver> found = runSearch(searcher, device.port());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].serial, "KRV06000000001");
}

TEST(Searcher, RecordsPerSearchAreBounded)
{
    FakeDevice device("127.0.0.2", 0);
    // The device sends 20 more distinct answers than the cap, and the list stops at maxRecords.
    for (int i = 0; i < Searcher::maxRecords + 20; ++i)
        device.answerWith(answer(0x32, quint32(i), device.address()));
    Searcher searcher(tessmor);
    searcher.setTargets({device.address()});
    EXPECT_EQ(runSearch(searcher, device.port()).size(), Searcher::maxRecords);
}

TEST(Searcher, ASecondRequestWhileSearchingKeepsTheRunningSearch)
{
    FakeDevice device("127.0.0.2", 0);
    device.answerWith(answer(0x32, 1, device.address()), 50);
    Searcher searcher(tessmor);
    searcher.setTargets({device.address()});

    QueuedSpy finished(&searcher, &QThread::finished, QueuedSpy::CountOnly{});
    searcher.search(device.port());
    // The second search call during a running search sends no new request and does not start a
    // second run.
    QTest::qWait(150); // the answer has arrived in the running search
    searcher.search(device.port());
    ASSERT_TRUE(finished.wait(3000));
    // The extra 50 ms gives a second finished signal time to arrive, if one were emitted.
    QTest::qWait(50);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(device.requests.size(), 1);
    EXPECT_EQ(searcher.deviceList().size(), 1);
}

TEST(Searcher, AnOpenLinkOnTheDevicesPortKeepsItsDatagrams)
{
    // A command link of this host holds the port that the devices listen on.
    FakeDevice device("127.0.0.2", 0);
    QUdpSocket link;
    // The device sends "reply" to this socket while the search runs, and it must still arrive
    // after the search, so the search does not take datagrams meant for that port.
    ASSERT_TRUE(link.bind(QHostAddress("127.0.0.1"), device.port()));
    device.answerWith(answer(0x32, 1, device.address()));

    Searcher searcher(tessmor);
    searcher.setTargets({device.address()});
    QueuedSpy finished(&searcher, &QThread::finished, QueuedSpy::CountOnly{});
    searcher.search(device.port());
    QTest::qWait(100);
    device.socket.writeDatagram("reply", QHostAddress("127.0.0.1"), device.port());
    ASSERT_TRUE(finished.wait(3000));
    EXPECT_EQ(searcher.deviceList().size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return link.hasPendingDatagrams(); }, 1000));
    QByteArray got(int(link.pendingDatagramSize()), '\0');
    link.readDatagram(got.data(), got.size());
    EXPECT_EQ(got, "reply");
}

TEST(Searcher, NoAnswerGivesEmptyResults)
{
    FakeDevice silent("127.0.0.2", 0);
    Searcher searcher(tessmor);
    searcher.setTargets({silent.address()});
    EXPECT_TRUE(runSearch(searcher, silent.port()).isEmpty());

    // With no answer, searchCurrent returns a Receiver that is not available, with port 0 and a
    // null address.
    const Receiver none = searcher.searchCurrent(QString(), silent.port());
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.port, 0);
    EXPECT_TRUE(none.address.isNull());
}

TEST(Searcher, DestroyedWhileSearchingEndsPromptly)
{
    QElapsedTimer elapsed;
    elapsed.start();
    {
        Searcher searcher(tessmor);
        searcher.setTargets({QHostAddress("127.0.0.2")});
        // The searcher is destroyed at the end of this block while its search is still running,
        // and the destruction must take less time than one search window.
        searcher.search(40000);
    }
    EXPECT_LT(elapsed.elapsed(), Searcher::windowMs);
}
