/*
 * Tests drive the process-wide Control registry against a SpecFamily holding DeviceSpec lists and
 * an EngineFactory whose channels are FakeChannels. Real QWebSockets connect through a
 * DescriptorServer, and each accepted descriptor is handed to Control::addClient. SetUp records
 * the live driver and engine counts and registers the family and factory with the global managers.
 * TearDown stops Control, unregisters both and checks that the counts are back where they started.
 * The tests cover building the device list and rescanning it at admissions, keeping in-use
 * bindings, release on stop and drop-out, rejecting devices, stopping during a search, and
 * connections queued while a search runs.
 */
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <memory>

#include "bindingfakes.h"
#include "clientfakes.h"
#include "clientstorage.h"
#include "control.h"
#include "devicemanager.h"
#include "dspmanager.h"
#include "messagecatcher.h"

namespace {

DeviceSpec transceiver()
{
    DeviceSpec spec;
    spec.model = "Pimbrel";
    spec.serial = "KRV030a1f00123";
    spec.type = SdrDeviceInfoAbstract::Transceiver;
    spec.rates = {48000.0f, 96000.0f, 192000.0f, 384000.0f};
    return spec;
}

// A receiver spec with a fixed address and port and no type set; the expected text shows
// transceiver:0 for it. Empty rate or preamp vectors render as a bare key such as
// "sample_rate_available;".
DeviceSpec receiver(const QString& serial, QVector<float> rates = {}, QVector<int> preamps = {})
{
    DeviceSpec spec;
    spec.model = "FerrowDDC";
    spec.serial = serial;
    spec.address = "10.0.0.9";
    spec.port = 50002;
    spec.rates = std::move(rates);
    spec.preamps = std::move(preamps);
    return spec;
}

// The process-wide registry with a device family and a DSP factory of fakes; device
// searches take their real half second.
class ControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The global counts are taken before anything is registered, so TearDown can check that a
        // test left no driver or engine alive.
        drivers = liveDrivers();
        engines = liveEngines();
        // The family starts empty; each test fills family->devices before it starts the registry.
        family = std::make_unique<SpecFamily>(QList<DeviceSpec>{}, journal);
        DeviceManager::instance()->addDevice(family.get());
        factory = std::make_shared<EngineFactory>(journal);
        factory->makeChannel = [] { return new FakeChannel; };
        DspManager::instance()->addDsp(factory);
        // Listens on a free localhost port, which accept() connects to.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    }
    void TearDown() override
    {
        // Control is stopped first so that its bindings release their drivers and engines while
        // the family and factory are still registered. It also gets -1 in place of the 1 some
        // tests set, and the 20 ms wait runs queued and deferred-delete events.
        control->setStop();
        control->setHardwareThreads(-1);
        QTest::qWait(20);
        DeviceManager::instance()->removeDevice(family.get());
        DspManager::instance()->removeDsp(factory);
        // Closing the peers here, before the counts are compared, lets client-side teardown finish
        // first.
        peers.clear();
        EXPECT_EQ(liveDrivers(), drivers) << "every driver released";
        EXPECT_EQ(liveEngines(), engines) << "every engine released";
    }

    // An accepted connection, as the listener hands it to the registry.
    qintptr accept(QWebSocket& peer)
    {
        // The descriptor count before opening tells the wait below when the server has recorded
        // this connection; the newest descriptor is returned.
        const int before = server.descriptors.size();
        peer.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.descriptors.size() > before; }, 3000));
        return server.descriptors.last();
    }
    QWebSocket* admit()
    {
        // The fixture owns the socket, so it outlives the call and is closed in TearDown.
        peers.emplace_back(new QWebSocket);
        QWebSocket* peer = peers.back().get();
        control->addClient(accept(*peer));
        return peer;
    }
    QStringList serials()
    {
        // Serials of the current bindings in registry order, used to check which devices are
        // registered and in what order.
        QStringList out;
        for (SdrHardwareAbstract* binding : control->sdrHardware())
            out << binding->serial();
        return out;
    }

    // A process-wide singleton shared by every test, which is why TearDown returns it to a stopped
    // state.
    Control* control = Control::instance();
    Journal journal;
    std::unique_ptr<SpecFamily> family;
    std::shared_ptr<EngineFactory> factory;
    DescriptorServer server;
    std::vector<std::unique_ptr<QWebSocket>> peers;
    int drivers = 0;
    int engines = 0;
};

TEST_F(ControlTest, DeviceListTextIsBuiltAtTheFirstAdmissionAfterOneHundredMilliseconds)
{
    // The two transceiver specs share a serial, so three bindings result. F2 carries its own rate
    // and preamp lists.
    family->devices = {transceiver(), receiver("F1"), transceiver(), receiver("F2", {39062.5f}, {-20, 0})};
    control->setStart();
    EXPECT_EQ(serials(), (QStringList{"KRV030a1f00123", "F1", "F2"})) << "one binding per serial";
    EXPECT_EQ(family->searches, 1);
    // Each device renders as model, serial, address and port, then the transceiver flag, the rate
    // list, the preamp list and device_end, all separated by semicolons.
    const QString full = "device:Pimbrel,KRV030a1f00123,10.0.0.7,50001;transceiver:1;"
        "sample_rate_available:48000.0,96000.0,192000.0,384000.0;preamps_available:-20,-10,0,10;device_end;"
        "device:FerrowDDC,F1,10.0.0.9,50002;transceiver:0;sample_rate_available;preamps_available;device_end;"
        "device:FerrowDDC,F2,10.0.0.9,50002;transceiver:0;sample_rate_available:39062.5;preamps_available:-20,0;"
        "device_end;";
    EXPECT_EQ(control->devicesList(SdrHardwareAbstract::Any), full) << "the start's search builds the list";

    // An admission within 100 ms of the start's search reuses its result, so the search count
    // stays at 1.
    admit(); // right after the start: no search
    EXPECT_EQ(family->searches, 1);
    EXPECT_EQ(control->devicesList(SdrHardwareAbstract::Any), full);

    // 120 ms after the last search, the next admission rescans, and F2 is no longer offered.
    QTest::qWait(120);
    family->devices.removeLast();
    admit();
    EXPECT_EQ(family->searches, 2);
    // The expected text is the part of full before F2's entry, that is, the transceiver and F1.
    EXPECT_EQ(control->devicesList(SdrHardwareAbstract::Device), full.left(full.indexOf("device:FerrowDDC,F2")));
    admit();
    EXPECT_EQ(family->searches, 2) << "within 100 ms of the last search";
}

TEST_F(ControlTest, ADeviceInUseStaysUntilItsClientLeavesAndComesBackAsANewBinding)
{
    family->devices = {receiver("A", {48000.0f}), receiver("B", {48000.0f})};
    // A single hardware thread for the one client in this test.
    control->setHardwareThreads(1);
    control->setStart();
    QWebSocket* peer = admit();
    QStringList texts;
    QObject::connect(peer, &QWebSocket::textMessageReceived, [&](const QString& t) { texts << t; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer->state() == QAbstractSocket::ConnectedState; }, 3000));
    // The client starts device A and is considered running once the registry answers with
    // "state;".
    peer->sendTextMessage("start:A,0;");
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts.contains("state;"); }, 3000));

    // A disappears from the family, so the rescan at the next admission finds only B.
    family->devices = {receiver("B", {48000.0f})};
    QTest::qWait(120);
    admit();
    // A's binding survives because it has a client, but A is left out of the list text.
    EXPECT_EQ(serials(), (QStringList{"A", "B"})) << "in use: kept although missing";
    EXPECT_FALSE(control->devicesList(SdrHardwareAbstract::Any).contains("device:FerrowDDC,A,"));
    EXPECT_TRUE(control->devicesList(SdrHardwareAbstract::Any).contains("device:FerrowDDC,B,"));

    peer->sendTextMessage("stop;");
    // The first binding is A's; the wait ends once its client has let it go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return control->sdrHardware().first()->clientCount() == 0; }, 3000));
    QTest::qWait(120);
    admit();
    EXPECT_EQ(serials(), QStringList{"B"}) << "dropped at the first rescan after its client left";
    // Only B's driver and engine remain above the counts taken in SetUp.
    ASSERT_TRUE(QTest::qWaitFor([&] { return liveDrivers() == drivers + 1 && liveEngines() == engines + 1; }, 3000));

    family->devices = {receiver("A", {48000.0f}), receiver("B", {48000.0f})};
    QTest::qWait(120);
    admit();
    // The returning A gets a fresh binding appended after B, and the journal shows a second create
    // for it.
    EXPECT_EQ(serials(), (QStringList{"B", "A"}));
    EXPECT_EQ(journal.starting("family create A").size(), 2) << "a new driver (and engine) for the device";
}

TEST_F(ControlTest, StopStartCyclesAndDropOutsReleaseEveryDriverAndEngine)
{
    family->devices = {receiver("A"), receiver("B")};
    for (int cycle = 0; cycle < 3; ++cycle) {
        control->setStart();
        // A start while started replaces the bindings, so the counts stay at two each rather than
        // four.
        control->setStart(); // the bindings of the previous start go at once
        EXPECT_EQ(liveDrivers(), drivers + 2);
        EXPECT_EQ(liveEngines(), engines + 2);
        EXPECT_TRUE(control->setStop());
        EXPECT_EQ(liveDrivers(), drivers);
        EXPECT_EQ(liveEngines(), engines);
        EXPECT_FALSE(control->isStarted());
    }

    // A device that stops by itself is dropped from the registry.
    control->setStart();
    // The binding owns its driver as a QObject child; emitStopped makes the device report that it
    // stopped on its own.
    auto driver = control->sdrHardware().first()->findChild<RecDriver*>();
    ASSERT_NE(driver, nullptr);
    driver->emitStopped();
    ASSERT_TRUE(QTest::qWaitFor([&] { return liveDrivers() == drivers + 1; }, 3000));
    EXPECT_EQ(serials(), QStringList{"B"});
    EXPECT_TRUE(control->setStop());
    // setStop also reports success when no bindings are left.
    EXPECT_TRUE(control->setStop()) << "with an empty registry";
}

TEST_F(ControlTest, DevicesWithoutDriverOrEngineAreNotRegistered)
{
    DeviceSpec unknown = receiver("U1");
    // No registered driver handles this model, so the registry warns and skips it.
    unknown.model = "Unknown";
    family->devices = {unknown};
    {
        MessageCatcher catcher;
        control->setStart();
        const QStringList warnings = catcher.texts(QtWarningMsg);
        ASSERT_EQ(warnings.size(), 1);
        // The warning carries the function signature, a number and the serial in quotes; the regex
        // pins that format.
        EXPECT_TRUE(QRegularExpression(R"(^void Control::appendDevice\(SdrDeviceInfoAbstract\*\) \d+ Driver is nullptr\. Serial: "U1"$)")
                        .match(warnings.first())
                        .hasMatch())
            << warnings.first().toStdString();
    }
    family->devices = {receiver("D1")};
    // The factory now gives no engine, so the driver made for D1 must be released and the device
    // left out.
    factory->withEngines = false;
    MessageCatcher catcher;
    control->setStart();
    const QStringList warnings = catcher.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().endsWith("DSP is nullptr. Serial: \"D1\"")) << warnings.first().toStdString();
    EXPECT_TRUE(serials().isEmpty());
    EXPECT_EQ(liveDrivers(), drivers) << "the driver that got no engine is released";
}

TEST_F(ControlTest, AStopDuringAnAdmissionsSearchStopsAtOnceAndTheConnectionIsClosed)
{
    family->devices = {receiver("A")};
    control->setStart();
    // Waiting past 100 ms makes the next admission run its own search.
    QTest::qWait(120);
    qint64 stopTook = -1;
    // Fires 100 ms in, while the admission's half-second search is still running, and times how
    // long setStop takes.
    QTimer::singleShot(100, [&] {
        QElapsedTimer clock;
        clock.start();
        control->setStop();
        stopTook = clock.elapsed();
    });
    QWebSocket* peer = admit(); // its rescan runs a half-second search
    // A non-negative time proves the timer fired before admit() returned.
    EXPECT_GE(stopTook, 0);
    EXPECT_LT(stopTook, 300) << "the stop does not wait for the search";
    EXPECT_TRUE(serials().isEmpty()) << "the search that returned into a stopped service changed nothing";
    EXPECT_TRUE(QTest::qWaitFor([&] { return peer->state() == QAbstractSocket::UnconnectedState; }, 3000));

    // Stopped: a connection is closed at once.
    QWebSocket* late = admit();
    EXPECT_TRUE(QTest::qWaitFor([&] { return late->state() == QAbstractSocket::UnconnectedState; }, 3000));
}

// Connections that arrive while a search runs (the start's or an admission's) wait and
// are all served, in arrival order, when it ends; they see the list it found.
TEST_F(ControlTest, ConnectionsDuringASearchWaitAndAreServedWithItsList)
{
    // A single hardware thread serves every queued client in this test.
    control->setHardwareThreads(1);
    family->devices = {receiver("A", {48000.0f})};
    std::vector<QWebSocket*> early;
    // Outlives the test body: the peers may still hear something while torn down.
    auto earlyTexts = std::make_shared<QStringList>();
    // Fires 100 ms into the start's half-second search. The three connections are added from
    // inside that search, and each is queued.
    QTimer::singleShot(100, [&] {
        for (int i = 0; i < 3; ++i) {
            peers.emplace_back(new QWebSocket);
            early.push_back(peers.back().get());
            QObject::connect(early.back(), &QWebSocket::textMessageReceived, [earlyTexts](const QString& t) { *earlyTexts << t; });
            control->addClient(accept(*early.back()));
        }
        EXPECT_EQ(control->waitingCount(), 3) << "waiting for the start's search";
    });
    control->setStart();
    // Once setStart returns, every queued connection has been served.
    EXPECT_EQ(control->waitingCount(), 0);
    for (QWebSocket* peer : early) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return peer->state() == QAbstractSocket::ConnectedState; }, 3000));
        // Each client asks for the device list and gets one text back, so three texts are expected
        // in all.
        peer->sendTextMessage("devices;");
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return earlyTexts->size() == 3; }, 3000));
    for (const QString& text : qAsConst(*earlyTexts))
        EXPECT_TRUE(text.startsWith("device:FerrowDDC,A,")) << text.toStdString();

    // Twenty connections within the 100 ms after an admission's search has begun.
    QTest::qWait(120);
    std::vector<QWebSocket*> burst;
    // Fires while admit() below is accepting its peer or running the search that follows, so all
    // twenty arrive during one search window.
    QTimer::singleShot(50, [&] {
        for (int i = 0; i < 20; ++i) {
            peers.emplace_back(new QWebSocket);
            burst.push_back(peers.back().get());
            control->addClient(accept(*burst.back()));
        }
    });
    QWebSocket* first = admit(); // runs a half-second search
    // Two searches: the start's and one shared by this admission and the twenty that follow it.
    EXPECT_EQ(family->searches, 2) << "one search for all of them";
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->state() == QAbstractSocket::ConnectedState; }, 3000));
    for (QWebSocket* peer : burst)
        EXPECT_TRUE(QTest::qWaitFor([&] { return peer->state() == QAbstractSocket::ConnectedState; }, 3000));
}

} // namespace
