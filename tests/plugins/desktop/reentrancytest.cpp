#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "about.h"
#include "desktopinterface.h"
#include "fakehost.h"
#include "guicontrol.h"
#include "mainwindow.h"
#include "systemtray.h"

namespace {

enum TrayEntry { Start = 0, Stop = 1, Restore = 3, Quit = 5 };

// The plug-in on a fake host that shuts down as the real one does: a quit request
// finalizes the plug-in from within the request's own call chain.
class ReentrancyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setAppIdentity();
        plugin.initialize(bridge);
        gui = plugin.guiControl();
        window = gui->mainWindow();
        bridge.gui.onQuit = [this] { plugin.finalize(); };
    }

    void TearDown() override
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void trigger(TrayEntry entry) { window->tray()->menu()->actions().at(entry)->trigger(); }

    // Spins a nested event loop for ms, as the host's device search does.
    static void spin(int ms)
    {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    FakeBridge bridge;
    DesktopInterface plugin;
    QPointer<GuiControl> gui;
    QPointer<MainWindow> window;
};

} // namespace

TEST_F(ReentrancyTest, RequestsDuringAStartAreIgnoredAndQuitIsHeld)
{
    FakeDeviceInfo dev(QStringLiteral("Pimbrel"), QStringLiteral("A1"), QStringLiteral("10.0.0.2"), 50001);
    bridge.gui.devices = {&dev};
    int quitsInside = -1;
    bool firstSearch = true;
    bridge.gui.duringSearch = [&] {
        if (!firstSearch)
            return;
        firstSearch = false;
        MainWindow* w = window.data();
        QTimer::singleShot(10, w->pbSearch, &QPushButton::click);
        QTimer::singleShot(20, w, [this] { trigger(Start); });
        QTimer::singleShot(30, w, [this] { trigger(Stop); });
        QTimer::singleShot(40, w->pbStart, &QPushButton::click);
        QTimer::singleShot(50, w, [this] { trigger(Quit); }); // out 100 ms later
        // The search lasts until the tray's quit has reached the window, however late.
        QEventLoop loop;
        QObject::connect(w->tray(), &SystemTray::quitChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        quitsInside = bridge.gui.quits;
    };

    gui->show();

    EXPECT_EQ(bridge.gui.maxSearchDepth, 1);
    EXPECT_EQ(bridge.gui.calls, (QStringList{"search", "state:1:5050"}));
    EXPECT_EQ(quitsInside, 0);
    // The held quit went out once the start had returned, and the host finalized.
    EXPECT_EQ(bridge.gui.quits, 1);
    EXPECT_EQ(plugin.guiControl(), nullptr);
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->pbStart->isChecked());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gui.isNull());
    EXPECT_TRUE(window.isNull());
}

TEST_F(ReentrancyTest, SearchDuringASearchIsIgnored)
{
    bridge.gui.duringSearch = [&] {
        if (bridge.gui.calls.size() > 1)
            return;
        QTimer::singleShot(5, window->pbSearch, &QPushButton::click);
        QTimer::singleShot(10, window.data(), [this] { trigger(Start); });
        spin(100);
    };
    window->pbSearch->click();
    EXPECT_EQ(bridge.gui.calls, QStringList{"search"});
    EXPECT_FALSE(window->pbStart->isChecked());

    // Once it has returned, requests reach the host again.
    window->pbSearch->click();
    EXPECT_EQ(bridge.gui.calls, (QStringList{"search", "search"}));
    trigger(Start);
    EXPECT_EQ(bridge.gui.calls, (QStringList{"search", "search", "search", "state:1:5050"}));
    EXPECT_TRUE(window->pbStart->isChecked());
}

TEST_F(ReentrancyTest, QuitFromTheTrayFinalizesSafely)
{
    trigger(Quit);
    for (int i = 0; i < 500 && bridge.gui.quits == 0; ++i)
        QTest::qWait(10);
    EXPECT_EQ(bridge.gui.quits, 1);
    EXPECT_EQ(plugin.guiControl(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gui.isNull());
}

TEST_F(ReentrancyTest, QuitWhileAboutBoxesAreOpenClosesThemFirst)
{
    window->show();
    bool qtBoxWasOpen = false;
    QTimer::singleShot(10, window->about()->pbAboutQt, &QPushButton::click);
    QTimer::singleShot(20, window.data(), [&] {
        qtBoxWasOpen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        trigger(Quit);
    });
    // Should the quit not close them, the boxes are closed late and the test fails.
    QTimer::singleShot(5000, window->about(), [this] {
        for (QMessageBox* box : window->about()->findChildren<QMessageBox*>())
            box->done(0);
        window->about()->hide();
    });
    window->pbAbout->click(); // returns when the quit has closed both boxes

    EXPECT_TRUE(qtBoxWasOpen);
    EXPECT_EQ(bridge.gui.quits, 1);
    EXPECT_EQ(plugin.guiControl(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gui.isNull());
}

// The host closes its GUIs when it starts to shut down (a stop signal, not the
// window's own Quit): that alone must end both boxes' nested runs.
TEST_F(ReentrancyTest, HostCloseWhileAboutBoxesAreOpenEndsBoth)
{
    window->show();
    bool qtBoxWasOpen = false;
    bool closedLate = false;
    QTimer::singleShot(10, window->about()->pbAboutQt, &QPushButton::click);
    QTimer::singleShot(20, window.data(), [&] {
        qtBoxWasOpen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        gui->close();
    });
    QTimer::singleShot(5000, window->about(), [&] {
        closedLate = true;
        for (QMessageBox* box : window->about()->findChildren<QMessageBox*>())
            box->done(0);
        window->about()->hide();
    });
    window->pbAbout->click();

    EXPECT_TRUE(qtBoxWasOpen);
    EXPECT_FALSE(closedLate) << "a box stayed open after the host closed the GUI";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(ReentrancyTest, HostShuttingDownDuringASearchKeepsTheWindowUntilItReturns)
{
    bool aliveAfterFinalize = false;
    bridge.gui.duringSearch = [&] {
        QTimer::singleShot(10, [&] { plugin.finalize(); });
        spin(100); // deferred deletes posted meanwhile are delivered in here
        aliveAfterFinalize = !window.isNull();
    };
    gui->show();
    EXPECT_TRUE(aliveAfterFinalize);
    EXPECT_EQ(plugin.guiControl(), nullptr);
    ASSERT_FALSE(gui.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gui.isNull());
    EXPECT_TRUE(window.isNull());
}
