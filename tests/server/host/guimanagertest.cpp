/*
 * Tests GuiManager through its process-wide instance and the Bridge. They cover registering
 * FakeGuis, null-pointer warnings, which registered GUI answers thread number and frequency, and
 * ShowGui and closeAll reaching the GUIs. They also cover how a GUI's quit, search and state
 * requests reach Control, DeviceManager and NetworkManager. Each test removes what it registered,
 * and TearDown closes the listener and stops Control.
 */
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "bridge.h"
#include "control.h"
#include "devicemanager.h"
#include "fakes.h"
#include "guimanager.h"
#include "messagecatcher.h"
#include "networkmanager.h"

namespace {

// The GUI registry drives the process-wide services; each test leaves them as it found them.
class GuiRegistry : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The listener is closed before Control is stopped, so no new connection arrives at a
        // stopping registry.
        NetworkManager::instance()->setClose();
        Control::instance()->setStop();
    }
    GuiManager* guis = GuiManager::instance();
};

TEST_F(GuiRegistry, TheBridgeHandsOutTheHostServices)
{
    Bridge* bridge = Bridge::instance();
    EXPECT_EQ(bridge->guiManager(), guis);
    EXPECT_EQ(bridge->deviceManager(), DeviceManager::instance());
    EXPECT_EQ(bridge->networkManager(), NetworkManager::instance());
    EXPECT_EQ(bridge->control(), Control::instance());
    EXPECT_NE(bridge->codecManager(), nullptr);
    EXPECT_NE(bridge->dspManager(), nullptr);
    EXPECT_NE(bridge->settings(), nullptr);
}

TEST_F(GuiRegistry, NullPointersWarnWithTheLineNumbersPlugInsRelyOn)
{
    MessageCatcher catcher;
    guis->addGui(nullptr);
    guis->removeGui(nullptr);
    FakeGui stranger;
    // Removing a GUI that was never added is silent; only null pointers warn.
    guis->removeGui(&stranger); // not registered: no message
    // The messages contain the full function signature and a fixed number, and the test pins both.
    EXPECT_EQ(catcher.texts(QtWarningMsg),
        (QStringList{"virtual void GuiManager::addGui(GuiAbstract*) 17 Input pointer pGui is null",
            "virtual void GuiManager::removeGui(GuiAbstract*) 32 Input pointer pGui is null"}));
}

TEST_F(GuiRegistry, TheLastRegisteredGuiAnswersThreadNumberAndFrequency)
{
    // With no GUI registered, the registry answers 4 threads and 7125000.
    EXPECT_EQ(guis->threadNum(), 4);
    EXPECT_EQ(guis->centralFreq(), 7125000u);
    {
        FakeGui first(8, 0), second(3, 1000);
        guis->addGui(&first);
        guis->addGui(&second);
        // The GUI added last answers; once it is removed, the earlier one answers again.
        EXPECT_EQ(guis->threadNum(), 3);
        EXPECT_EQ(guis->centralFreq(), 1000u);
        guis->removeGui(&second);
        EXPECT_EQ(guis->threadNum(), 8);
    } // first is destroyed while registered
    // Destroying a registered GUI removes it, so the defaults return.
    EXPECT_EQ(guis->threadNum(), 4);
}

TEST_F(GuiRegistry, ShowGuiReachesEveryRegistrationUnlessTheRegistrySentIt)
{
    FakeGui a, b;
    guis->addGui(&a);
    guis->addGui(&b);
    // Each add is a separate registration, and removal takes away one at a time.
    guis->addGui(&b); // no duplicate test: shown twice
    QObject kernel;
    // ShowGui from any sender other than the registry reaches each registration once.
    Bridge::instance()->setCommand(&kernel, BridgeAbstract::ShowGui);
    EXPECT_EQ(a.shows, 1);
    EXPECT_EQ(b.shows, 2);

    // ShowGui sent by the registry itself, and an unknown command value, reach no GUI.
    Bridge::instance()->setCommand(guis, BridgeAbstract::ShowGui);
    Bridge::instance()->setCommand(&kernel, static_cast<BridgeAbstract::Command>(5));
    EXPECT_EQ(a.shows, 1);
    EXPECT_EQ(b.shows, 2);

    guis->removeGui(&b);
    Bridge::instance()->setCommand(&kernel, BridgeAbstract::ShowGui);
    EXPECT_EQ(b.shows, 3) << "one registration left";
    guis->removeGui(&b);
    guis->removeGui(&a);
    Bridge::instance()->setCommand(&kernel, BridgeAbstract::ShowGui);
    EXPECT_EQ(a.shows, 2);
    EXPECT_EQ(b.shows, 3);
}

TEST_F(GuiRegistry, CloseAllReachesEveryRegisteredGui)
{
    // existing() returns the instance once it has been created.
    EXPECT_EQ(GuiManager::existing(), guis);
    FakeGui a, b, gone;
    guis->addGui(&a);
    guis->addGui(&b);
    guis->addGui(&gone);
    // Once removed, a GUI is not closed by closeAll.
    guis->removeGui(&gone);
    guis->closeAll();
    EXPECT_EQ(a.closes, 1);
    EXPECT_EQ(b.closes, 1);
    EXPECT_EQ(gone.closes, 0);
    guis->removeGui(&a);
    guis->removeGui(&b);
}

TEST_F(GuiRegistry, RemovalCutsTheGuisRequests)
{
    FakeGui gui;
    guis->addGui(&gui);
    guis->removeGui(&gui);
    QSignalSpy quit(Bridge::instance(), &Bridge::quitChanged);
    gui.requestQuit();
    // After removal nothing is connected, so the request returns false and no listener opens.
    EXPECT_FALSE(gui.requestState(true, 1));
    EXPECT_EQ(quit.count(), 0);
    EXPECT_FALSE(NetworkManager::instance()->isOpen());
}

TEST_F(GuiRegistry, QuitRequestReachesTheBridge)
{
    FakeGui gui;
    guis->addGui(&gui);
    QSignalSpy quit(Bridge::instance(), &Bridge::quitChanged);
    gui.requestQuit();
    EXPECT_EQ(quit.count(), 1);
    guis->removeGui(&gui);
}

TEST_F(GuiRegistry, SearchRequestAnswersWithTheDeviceSearch)
{
    // Two records are expected from one search, handed straight back to the GUI.
    FakeFamily family("M", {{"S1", "10.0.0.1"}, {"S2", "10.0.0.2"}});
    DeviceManager::instance()->addDevice(&family);
    FakeGui gui;
    guis->addGui(&gui);
    const QList<SdrDeviceInfoAbstract*> found = gui.requestSearch();
    EXPECT_EQ(found.size(), 2);
    EXPECT_EQ(family.searches, 1);
    guis->removeGui(&gui);
    DeviceManager::instance()->removeDevice(&family);
}

TEST_F(GuiRegistry, StartSearchesAndListensStopCloses)
{
    FakeFamily family("M", {{"S1", "10.0.0.1"}});
    DeviceManager::instance()->addDevice(&family);
    FakeGui gui;
    guis->addGui(&gui);

    // The probe finds a free port and releases it for the start request.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    EXPECT_TRUE(gui.requestState(true, port));
    EXPECT_TRUE(Control::instance()->isStarted());
    EXPECT_EQ(family.searches, 1);
    EXPECT_TRUE(NetworkManager::instance()->isOpen());
    EXPECT_EQ(NetworkManager::instance()->serverPort(), port);
    // A second start request on the same port also succeeds.
    EXPECT_TRUE(gui.requestState(true, port)) << "already listening";

    EXPECT_TRUE(gui.requestState(false, 0));
    EXPECT_FALSE(Control::instance()->isStarted());
    EXPECT_FALSE(NetworkManager::instance()->isOpen());

    guis->removeGui(&gui);
    DeviceManager::instance()->removeDevice(&family);
}

TEST_F(GuiRegistry, StartOnABusyPortFailsButLeavesTheDevicesStarted)
{
    QTcpServer occupant;
    // Listening on Any makes the port busy for the listener the start opens.
    ASSERT_TRUE(occupant.listen(QHostAddress::Any));
    FakeGui gui;
    guis->addGui(&gui);
    EXPECT_FALSE(gui.requestState(true, occupant.serverPort()));
    // The device start comes before listening, so it stands although listening failed.
    EXPECT_TRUE(Control::instance()->isStarted());
    EXPECT_FALSE(NetworkManager::instance()->isOpen());
    guis->removeGui(&gui);
}

// Without a DSP plug-in no client can be served: the accepted connection reaches a
// worker thread, which closes it at once so that the peer does not hang.
TEST_F(GuiRegistry, AcceptedConnectionsAreHandedToTheDeviceRegistry)
{
    FakeGui gui;
    guis->addGui(&gui);
    // Port 0 lets the system pick a free port, and serverPort() reports it.
    ASSERT_TRUE(gui.requestState(true, 0));
    const quint16 port = NetworkManager::instance()->serverPort();

    MessageCatcher catcher;
    QTcpSocket socket;
    // The registry closing the socket is what ends the wait.
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The listener lives in this thread: wait with the event loop running.
    EXPECT_TRUE(closed.wait(3000));
    const QStringList warnings = catcher.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1);
    // The warning comes from the worker that received the descriptor and found no DSP channel.
    EXPECT_TRUE(warnings.first().startsWith("void ClientContainerWorker::onNewClient(qintptr)"));
    EXPECT_TRUE(warnings.first().endsWith("Error create Dsp channel!")) << warnings.first().toStdString();
    guis->removeGui(&gui);
}

} // namespace
