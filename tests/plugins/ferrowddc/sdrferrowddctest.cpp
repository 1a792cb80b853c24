#include <QEventLoop>
#include <QJsonArray>
#include <QPluginLoader>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>

#include "ferrowcontrol.h"
#include "ferrowpackets.h"
#include "ferrowsearcher.h"
#include "logcapture.h"
#include "pluginabstract.h"
#include "sdrdeviceinfo.h"
#include "sdrferrowddc.h"
#include "searcher.h"
#include "udppeer.h"

using namespace TestPackets;

namespace {

// A receiver's discovery answer, from the answer's layout.
QByteArray answer(const QString& address, std::uint32_t number, int busy)
{
    // The 24 bytes hold the same first two bytes as a command reply, the answer code at offset 2,
    // the receiver number in four bytes at 4, the IPv4 octets at 10 to 13, the port at 18 and the
    // busy flag at 20, all little-endian.
    QByteArray d(24, '\0');
    d[0] = 0x12;
    d[1] = static_cast<char>(0xFF);
    put(d, 2, 0x1A01, 2);
    put(d, 4, number, 4);
    d[8] = 0x00;
    d[9] = 0x05;
    const QStringList octets = address.split('.');
    // The address must be dotted with four parts, since all four octets are indexed.
    for (int i = 0; i < 4; ++i)
        d[10 + i] = static_cast<char>(octets[i].toInt());
    put(d, 18, 50001, 2);
    put(d, 20, static_cast<std::uint64_t>(busy), 2);
    return d;
}

// Answers one search request on each of its addresses, from that address.
class Answerers
{
public:
    Answerers()
        : m_thread([this] {
            // Both peers are built inside the thread, so each socket is created, read and closed
            // by that thread alone.
            UdpPeer a(QStringLiteral("127.0.0.9"), 50001);
            UdpPeer b(QStringLiteral("127.0.0.10"), 50001);
            while (m_running) {
                for (auto* peer : {&a, &b}) {
                    QByteArray request;
                    QString from;
                    std::uint16_t port = 0;
                    // The 5 ms poll per peer keeps each round to about 10 ms, so a cleared
                    // m_running is seen quickly.
                    if (!peer->receive(request, 5, &from, &port))
                        continue;
                    const bool first = peer == &a;
                    peer->sendTo(from, port, answer(first ? "127.0.0.9" : "127.0.0.10", first ? 7 : 8, first ? 0 : 1));
                }
            }
        })
    {
    }
    ~Answerers()
    {
        // Clearing the flag ends the loop at its next round; join then waits until both sockets
        // are closed.
        m_running = false;
        m_thread.join();
    }

private:
    // Declared before m_thread, so it is already true when the thread first reads it.
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

void spin(int ms)
{
    // An event loop rather than a sleep, so the factory's queued socket reads and timers are
    // served meanwhile.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Serves events until the factory lists `count` records. On a loaded machine an
// answer may miss the search window: the search is then repeated, as a user would.
void waitForList(SdrFerrowDDC& factory, int count)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt waits up to 50 rounds of 20 ms, about one second, for the list to reach
        // count.
        for (int i = 0; i < 50 && factory.deviceList().size() < count; ++i)
            spin(20);
        if (factory.deviceList().size() >= count)
            return;
        factory.searchAll();
    }
}

Receiver pimbrel()
{
    // Only the model is set; because it is not FerrowDDC, the record counts as another model's.
    Receiver r;
    r.model = QStringLiteral("Pimbrel");
    return r;
}

} // namespace

TEST(SdrFerrowDDCTest, SearchListsEveryReceiverAndReplacesTheLastRecords)
{
    // Searches go only to the two answerer addresses. The targets are set back to none at the end,
    // because the searcher is one process-wide instance.
    FerrowSearcher::instance()->searcher()->setTargets(
        {QHostAddress(QStringLiteral("127.0.0.9")), QHostAddress(QStringLiteral("127.0.0.10"))});
    Answerers answerers;
    SdrFerrowDDC factory;
    factory.searchAll();
    EXPECT_TRUE(factory.deviceList().isEmpty()) << "nothing before the search ends";
    waitForList(factory, 2);
    const auto first = factory.deviceList();
    ASSERT_EQ(first.size(), 2);
    QStringList serials;
    for (SdrDeviceInfoAbstract* info : first) {
        serials.append(info->serial());
        EXPECT_EQ(info->model(), "FerrowDDC");
        EXPECT_EQ(info->type(), SdrDeviceInfoAbstract::Receiver);
        EXPECT_EQ(info->port(), 50001);
        EXPECT_EQ(info->rxCount(), 2);
        EXPECT_EQ(info->sampleRates().size(), 4);
        EXPECT_EQ(info->preampList(), (QVector<int>{-20, 0}));
        EXPECT_TRUE(factory.check(info));
    }
    serials.sort();
    EXPECT_EQ(serials, (QStringList{"KRV01000500007", "KRV01000500008"})) << "a busy receiver is listed too";

    // create is called twice on the same record; each call must return its own driver carrying
    // that record's serial and address.
    SdrDriverAbstract* one = factory.create(first[0]);
    SdrDriverAbstract* two = factory.create(first[0]);
    ASSERT_NE(one, nullptr);
    EXPECT_NE(one, two);
    EXPECT_EQ(one->info()->serial(), first[0]->serial());
    EXPECT_EQ(one->info()->address(), first[0]->address());

    // QPointer becomes null once the record is deleted, which the next searchAll must do.
    QPointer<QObject> old = first[0];
    factory.searchAll();
    EXPECT_TRUE(old.isNull()) << "the records of the last search are deleted";
    EXPECT_TRUE(factory.deviceList().isEmpty());
    waitForList(factory, 2);
    EXPECT_EQ(factory.deviceList().size(), 2);
    FerrowSearcher::instance()->searcher()->setTargets({});
}

TEST(SdrFerrowDDCTest, RefusesRecordsOfOtherModels)
{
    SdrFerrowDDC factory;
    FerrowControl other(pimbrel());
    LogCapture log;
    // A record of another model is refused by check without any warning. The null check and both
    // create calls each log one warning, in the order listed below.
    EXPECT_FALSE(factory.check(other.info()));
    EXPECT_TRUE(log.warnings().isEmpty());
    EXPECT_FALSE(factory.check(nullptr));
    EXPECT_EQ(factory.create(other.info()), nullptr);
    EXPECT_EQ(factory.create(nullptr), nullptr);
    EXPECT_EQ(log.warnings(),
              (QStringList{"virtual bool SdrFerrowDDC::check(SdrDeviceInfoAbstract*) 31 Recieve pointer info is null",
                           "virtual SdrDriverAbstract* SdrFerrowDDC::create(SdrDeviceInfoAbstract*) 50 Recieve info is "
                           "not FerrowDDC",
                           "virtual SdrDriverAbstract* SdrFerrowDDC::create(SdrDeviceInfoAbstract*) 45 Recieve pointer "
                           "info is null"}));
}

TEST(FerrowDDCPluginTest, PluginFileAnswersTheHostsInterface)
{
    QPluginLoader loader(QStringLiteral(FERROW_PLUGIN_PATH));
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "Norlund.plugin");
    EXPECT_EQ(meta.value("className").toString(), "FerrowDDCInterface");
    EXPECT_EQ(meta.value("MetaData").toObject(),
              QJsonObject({{"dependencies", QJsonArray()}, {"name", "FerrowDDC"}, {"version", "1.0.0"}}));
    QObject* root = loader.instance();
    ASSERT_NE(root, nullptr) << loader.errorString().toStdString();
    EXPECT_NE(qobject_cast<PluginAbstract*>(root), nullptr);
    EXPECT_EQ(loader.instance(), root);
    LogCapture log;
    // Without a bridge set, finalize logs one warning about the null pBridge pointer.
    qobject_cast<PluginAbstract*>(root)->finalize();
    EXPECT_EQ(log.warnings(), QStringList{"virtual void FerrowDDCInterface::finalize() 22 Pointer pBridge is null"});
}
