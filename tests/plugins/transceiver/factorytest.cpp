#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include "modelprofile.h"
#include "sdrdeviceinfo.h"
#include "searcher.h"
#include "transceiverdriver.h"
#include "transceiverfactory.h"
#include "transceiverplugin.h"

namespace {

const QString model = QString::fromLatin1(ModelProfile::model);

// Answers every search request with one answer per listed serial number, from
// 127.0.0.2, the way a device on the LAN answers.
class Answerer
{
public:
    explicit Answerer(QList<quint32> numbers) : m_numbers(std::move(numbers))
    {
        EXPECT_TRUE(m_socket.bind(QHostAddress("127.0.0.2"), ModelProfile::controlPort));
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] {
            while (m_socket.hasPendingDatagrams()) {
                QHostAddress from;
                quint16 port = 0;
                QByteArray request(int(m_socket.pendingDatagramSize()), '\0');
                m_socket.readDatagram(request.data(), request.size(), &from, &port);
                // Each request gets one answer per number, including repeats, sent back to the
                // request's sender address and port.
                for (quint32 n : m_numbers)
                    m_socket.writeDatagram(answer(n), from, port);
            }
        });
    }

private:
    // Builds a fixed 22-byte answer, with the serial number in its low byte at offset 4.
    static QByteArray answer(quint32 number)
    {
        QByteArray a(22, '\0');
        a[0] = char(ModelProfile::deviceId);
        a[1] = char(0xFF);
        a[2] = 0x01;
        a[3] = 0x1A;
        a[4] = char(number);
        a[10] = 127;
        a[13] = 2;
        a[18] = char(0x51);
        a[19] = char(0xC3);
        a[20] = 1; // busy: listed all the same
        return a;
    }
    QUdpSocket m_socket;
    QList<quint32> m_numbers;
};

} // namespace

TEST(Factory, SearchBuildsRecordsFromTheProfile)
{
    // Serial number 1 is listed twice, to see how the factory treats a device that answers twice.
    Answerer devices({1, 1, 2});
    TransceiverFactory factory;
    factory.searcher()->setTargets({QHostAddress("127.0.0.2")});
    QSignalSpy finished(factory.searcher(), &QThread::finished);
    // The search runs on the searcher's thread, so the list stays empty until that thread has
    // finished.
    factory.searchAll();
    EXPECT_TRUE(factory.deviceList().isEmpty()) << "nothing until the search has ended";
    ASSERT_TRUE(finished.wait(3000));
    // Gives the queued results time to reach the factory after the thread's finished signal.
    QTest::qWait(20);

    const QList<SdrDeviceInfoAbstract*> found = factory.deviceList();
    // With revision A, the duplicate answer makes a third record. Otherwise the two answers from
    // serial 1 become one record.
    const int expected = ModelProfile::Protocol::revision == Revision::A ? 3 : 2;
    ASSERT_EQ(found.size(), expected);
    for (SdrDeviceInfoAbstract* r : found) {
        EXPECT_EQ(r->model(), model);
        EXPECT_EQ(r->type(), SdrDeviceInfoAbstract::Transceiver);
        EXPECT_EQ(r->address(), QHostAddress("127.0.0.2"));
        EXPECT_EQ(r->port(), 50001);
        EXPECT_EQ(r->rxCount(), 2);
        EXPECT_EQ(r->sampleRates().at(3), ModelProfile::sampleRates[3]);
        EXPECT_EQ(r->preampList(), (QVector<int> {-20, -10, 0, 10}));
        EXPECT_TRUE(r->serial().startsWith(QLatin1String(ModelProfile::serialPrefix)));
    }

    // A new search forgets the old records at once.
    QPointer<QObject> old = found.first();
    // A new search deletes the previous records at once. The QPointer shows this by becoming null.
    factory.searchAll();
    EXPECT_TRUE(old.isNull());
    EXPECT_TRUE(factory.deviceList().isEmpty());
    ASSERT_TRUE(finished.wait(3000));
    QTest::qWait(20);
    EXPECT_EQ(factory.deviceList().size(), expected);
}

TEST(Factory, CheckAndCreateAcceptOnlyTheirModel)
{
    TransceiverFactory factory;
    const SdrDeviceInfo own(model, SdrDeviceInfoAbstract::Transceiver, "S1", QHostAddress("10.77.0.2"), 50001, 2, {}, {});
    const SdrDeviceInfo lower(model.toLower(), SdrDeviceInfoAbstract::Transceiver, "S1", QHostAddress("10.77.0.2"),
                              50001, 2, {}, {});
    const SdrDeviceInfo ddc("FerrowDDC", SdrDeviceInfoAbstract::Receiver, "S2", QHostAddress("10.77.0.3"), 50001, 2,
                            {}, {});
    // check compares the model name exactly: the lower-case spelling and a receiver of another
    // model both fail, and so does a null record.
    EXPECT_TRUE(factory.check(const_cast<SdrDeviceInfo*>(&own)));
    EXPECT_FALSE(factory.check(const_cast<SdrDeviceInfo*>(&lower)));
    EXPECT_FALSE(factory.check(const_cast<SdrDeviceInfo*>(&ddc)));
    EXPECT_FALSE(factory.check(nullptr));
    EXPECT_EQ(factory.create(nullptr), nullptr);
    EXPECT_EQ(factory.create(const_cast<SdrDeviceInfo*>(&ddc)), nullptr);

    // Each create builds a new driver, parented to the factory, even for the same record.
    QPointer<SdrDriverAbstract> driver = factory.create(const_cast<SdrDeviceInfo*>(&own));
    ASSERT_FALSE(driver.isNull());
    EXPECT_EQ(driver->parent(), &factory);
    EXPECT_STREQ(driver->metaObject()->className(), "TransceiverDriver");
    QPointer<SdrDriverAbstract> second = factory.create(const_cast<SdrDeviceInfo*>(&own));
    EXPECT_NE(second.data(), driver.data());
}

TEST(Factory, FinalizeBeforeInitializeOnlyWarns)
{
    TransceiverPlugin plugin;
    plugin.finalize(); // writes "Pointer pBridge is null", unregisters nothing
    EXPECT_EQ(plugin.factory(), nullptr);
}
