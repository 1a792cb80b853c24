/*
 * Checks the desktop plug-in's GuiControl and DesktopInterface against the fake bridge. The tests
 * cover the plug-in's metadata, how saved device names reach the bridge, and how show, hide and
 * close drive the host's search and start requests. They also cover the plug-in's lifecycle, where
 * finalize hands the GUI to deferred deletion and logs a message when there is nothing to
 * finalize.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QPluginLoader>
#include <QPointer>
#include <QSignalSpy>

#include "about.h"
#include "desktopinterface.h"
#include "fakehost.h"
#include "guicontrol.h"
#include "mainwindow.h"
#include "sdrdevicewidget.h"

namespace {

class GuiControlTest : public ::testing::Test
{
protected:
    // Gives the window the program name and version before each test.
    void SetUp() override { setAppIdentity(); }
    FakeBridge bridge;
};

void processDeferredDeletes()
{
    // Delivers pending deleteLater events without running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

TEST(DesktopPlugin, Metadata)
{
    // Only the plug-in's metadata is read.
    QPluginLoader loader(QStringLiteral(DESKTOP_PLUGIN_FILE));
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value(QStringLiteral("IID")).toString(), QStringLiteral("Norlund.plugin"));
    EXPECT_EQ(meta.value(QStringLiteral("className")).toString(), QStringLiteral("DesktopInterface"));
    EXPECT_EQ(meta.value(QStringLiteral("MetaData")).toObject(),
              (QJsonObject{{"dependencies", QJsonArray()}, {"name", "Desktop"}, {"version", "1.0.0"}}));
}

TEST_F(GuiControlTest, SavedNamesReachTheBridgeOnceAtStartUp)
{
    {
        QSignalSpy spy(&bridge, &BridgeAbstract::devicesNameChanged);
        GuiControl gui(bridge);
        EXPECT_EQ(spy.size(), 0); // an empty group changes nothing
    }
    // Saved names are kept in the "gui_devices" group, keyed by serial.
    bridge.store.groups.insert(QStringLiteral("gui_devices"), QJsonObject{{"A1", "Tower"}});
    QSignalSpy spy(&bridge, &BridgeAbstract::devicesNameChanged);
    GuiControl gui(bridge);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(bridge.devicesNameCopy(), (QJsonObject{{"A1", "Tower"}}));

    // An unchanged name is written again, but the bridge passes on only changes.
    FakeDeviceInfo dev(QStringLiteral("Pimbrel"), QStringLiteral("A1"), QStringLiteral("10.0.0.2"), 50001);
    bridge.gui.devices = {&dev};
    bridge.gui.addGui(&gui);
    // The search fills the window's cards from the devices the fake host returns.
    gui.mainWindow()->pbSearch->click();
    SdrDeviceWidget* card = gui.mainWindow()->cards().at(0);
    card->pbEdit->setChecked(true);
    // Leaving edit mode writes and syncs the name even when it is unchanged, but no new signal is
    // emitted.
    card->pbEdit->setChecked(false);
    EXPECT_EQ(bridge.store.syncs, 1);
    EXPECT_EQ(spy.size(), 1);
    card->pbEdit->setChecked(true);
    card->leName->setText(QStringLiteral("Mast"));
    card->pbEdit->setChecked(false);
    EXPECT_EQ(spy.size(), 2);
    EXPECT_EQ(bridge.devicesNameCopy(), (QJsonObject{{"A1", "Mast"}}));
}

TEST_F(GuiControlTest, HostFacingOperations)
{
    GuiControl gui(bridge);
    MainWindow* w = gui.mainWindow();
    // These come from GuiControl itself, not from the fake manager's 4 and 7125000.
    EXPECT_EQ(gui.threadNum(), 8);
    EXPECT_EQ(gui.centralFreq(), 0u);
    EXPECT_FALSE(w->isVisible());

    // The host's answers travel back through the forwarded signals.
    bridge.gui.addGui(&gui);
    bridge.gui.answer = false;
    gui.show();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(bridge.gui.calls, (QStringList{"search", "state:1:5050"}));
    EXPECT_FALSE(w->pbStart->isChecked());
    bridge.gui.answer = true;
    bridge.gui.calls.clear();
    gui.show();
    EXPECT_EQ(bridge.gui.calls, (QStringList{"search", "state:1:5050"}));
    EXPECT_TRUE(w->pbStart->isChecked());
    bridge.gui.calls.clear();
    gui.show(); // already started: nothing more
    EXPECT_TRUE(bridge.gui.calls.isEmpty());

    gui.hide();
    EXPECT_FALSE(w->isVisible());
    gui.show();
    w->about()->show();
    // Closing hides the open About box along with the window.
    gui.close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->about()->isVisible());
}

TEST_F(GuiControlTest, PluginLifecycle)
{
    DesktopInterface plugin;
    EXPECT_EQ(plugin.guiControl(), nullptr);
    {
        LogCapture log;
        // finalize before initialize only logs the missing bridge.
        plugin.finalize();
        EXPECT_EQ(log.records,
                  QStringList{"virtual void DesktopInterface::finalize() 26 Pointer pBridge is null"});
    }

    plugin.initialize(bridge);
    QPointer<GuiControl> gui = plugin.guiControl();
    ASSERT_FALSE(gui.isNull());
    // No parent, so GuiControl's release does not depend on another object's lifetime.
    EXPECT_EQ(gui->parent(), nullptr);
    EXPECT_EQ(bridge.gui.guis, QList<GuiAbstract*>{gui.data()});
    QPointer<MainWindow> window = gui->mainWindow();
    QPointer<About> about = window->about();

    plugin.finalize();
    EXPECT_TRUE(bridge.gui.guis.isEmpty());
    EXPECT_EQ(plugin.guiControl(), nullptr);
    // Released through the event loop, never inside the caller's chain.
    EXPECT_FALSE(gui.isNull());
    processDeferredDeletes();
    EXPECT_TRUE(gui.isNull());
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(about.isNull());

    LogCapture log;
    plugin.finalize();
    // A second finalize finds nothing left and logs the missing GuiControl.
    EXPECT_EQ(log.records,
              QStringList{"virtual void DesktopInterface::finalize() 31 Pointer pGuiControl is null"});
}

TEST_F(GuiControlTest, RootObjectTakesUndeletedWindowWithIt)
{
    QPointer<GuiControl> gui;
    {
        DesktopInterface plugin;
        plugin.initialize(bridge);
        gui = plugin.guiControl();
        plugin.finalize();
        EXPECT_FALSE(gui.isNull());
    }
    // Destroying the plug-in removes the GuiControl even though its deferred delete was never
    // delivered.
    EXPECT_TRUE(gui.isNull());
    // Delivers any deletes still queued so that nothing acts in a later test.
    processDeferredDeletes();
}
