/*
 * Google Test cases for the main window, run against fake settings and a fake GUI manager that
 * records each request and answers with its preset answer and device list. They cover the
 * construction defaults and the start/stop rules. Every route (button, tray, setStart) searches
 * first, then asks with the port, and follows the host's answer. They also cover the device cards
 * rebuilt on each search, device naming stored in and checked against settings, closing with and
 * without a tray, the once-a-second CPU readout, and the modal About dialog. The fixture owns the
 * fakes and devices, and attach() wires a window to the host.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "about.h"
#include "cpuusage.h"
#include "fakehost.h"
#include "mainwindow.h"
#include "sdrdevicewidget.h"
#include "systemtray.h"

#include <thread>
#include <vector>

namespace {

const QRgb kGreen = qRgb(0, 200, 0);
const QRgb kRed = qRgb(220, 0, 0);

// Same centre-pixel sampling as the tray test, taken from the window's own tray icon.
QRgb trayColour(MainWindow& w)
{
    const QImage image = w.tray()->trayIcon()->icon().pixmap(16, 16).toImage();
    return image.isNull() ? 0 : image.pixel(8, 8);
}

// A window whose notification area can be switched on for the test.
class TrayWindow : public MainWindow
{
public:
    using MainWindow::MainWindow;
    // False by default, so a TrayWindow acts as if no tray exists until a test turns it on.
    bool trayAvailable = false;

protected:
    bool isTrayAvailable() const override { return trayAvailable; }
};

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override { setAppIdentity(); }

    // Wires the window to the fake manager as the host's GUI manager would.
    void attach(MainWindow& w)
    {
        // The tests read host.calls and the window state right after each call. This relies on
        // these slots running inside the emit, which is a direct connection within one thread.
        QObject::connect(&w, &MainWindow::stateChanged, &host, &FakeGuiManager::onState);
        QObject::connect(&w, &MainWindow::searchChanged, &host, &FakeGuiManager::onSearch);
    }

    // Only SdrDeviceWidget items count, so the trailing spacer and any other non-card item are
    // skipped.
    QStringList cardTitles(MainWindow& w)
    {
        // Top to bottom as the layout shows them.
        QStringList titles;
        for (int i = 0; i < w.vlSaDevices->count(); ++i) {
            if (auto* card = qobject_cast<SdrDeviceWidget*>(w.vlSaDevices->itemAt(i)->widget()))
                titles << card->lbSerial->text();
        }
        return titles;
    }

    FakeSettings settings;
    FakeGuiManager host;
    FakeDeviceInfo a{QStringLiteral("Pimbrel"), QStringLiteral("A1"), QStringLiteral("192.168.1.20"), 50001};
    FakeDeviceInfo b{QStringLiteral("FerrowDDC"), QStringLiteral("B2"), QStringLiteral("10.0.0.7"), 50000};
    FakeDeviceInfo c{QStringLiteral("Quillon"), QStringLiteral("C3"), QStringLiteral("0.0.0.0"), 0};
};

} // namespace

TEST_F(WindowTest, FreshWindow)
{
    MainWindow w(settings);
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Valkor"));
    EXPECT_EQ(w.size(), QSize(595, 500));
    EXPECT_EQ(w.minimumSize(), QSize(500, 260));
    EXPECT_EQ(w.StatusBar->currentMessage(), QStringLiteral("CPU: 0%"));
    EXPECT_FALSE(w.pbStart->isChecked());
    EXPECT_EQ(w.pbStart->text(), QStringLiteral("Start"));
    EXPECT_EQ(w.sbPort->value(), 5050);
    EXPECT_EQ(w.sbPort->minimum(), 1);
    EXPECT_EQ(w.sbPort->maximum(), 65535);
    // threadNum reports 8, while its spin box is hidden once the window is shown.
    EXPECT_EQ(w.threadNum(), 8);
    EXPECT_EQ(trayColour(w), kRed);
    EXPECT_FALSE(w.isVisible());
    w.show();
    EXPECT_TRUE(w.sbThreadNum->isHidden());
    EXPECT_TRUE(w.cards().isEmpty());
}

TEST_F(WindowTest, StartStopTable)
{
    struct Case {
        const char* name;
        bool startedBefore;
        bool request;
        bool answer;
        bool startedAfter;
    };
    // Columns: state before, requested state, host answer, expected state after. The window ends
    // started after an accepted start or a refused stop.
    const Case cases[] = {
        {"start accepted", false, true, true, true},
        {"start refused", false, true, false, false},
        {"stop accepted", true, false, true, false},
        {"stop refused", true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        host.devices = {&a};
        MainWindow w(settings);
        attach(w);
        w.sbPort->setValue(6060);
        // Starting first needs one accepted request. The log is then cleared and the list grown to
        // two devices, so the card count shows that the stop searched again.
        if (c.startedBefore) {
            host.answer = true;
            w.setStart(true);
            host.calls.clear();
            host.devices = {&a, &b};
        }
        host.answer = c.answer;
        w.setStart(c.request);

        // The search comes first, then the request with the port; stopping searches too.
        EXPECT_EQ(host.calls, (QStringList{"search", QStringLiteral("state:%1:6060").arg(c.request)}));
        // Cards come from the search made before the request, whatever the answer: two when
        // started before, one otherwise.
        EXPECT_EQ(w.cards().size(), c.startedBefore ? 2 : 1);
        EXPECT_EQ(w.pbStart->isChecked(), c.startedAfter);
        EXPECT_EQ(w.pbStart->text(), c.startedAfter ? QStringLiteral("Stop") : QStringLiteral("Start"));
        EXPECT_EQ(w.sbPort->isEnabled(), !c.startedAfter);
        EXPECT_EQ(w.lbPort->isEnabled(), !c.startedAfter);
        EXPECT_EQ(trayColour(w), c.startedAfter ? kGreen : kRed);

        // The state already held asks nothing and leaves the cards alone.
        host.calls.clear();
        const auto cardsBefore = w.cards();
        // Asking for the state already held must neither search nor rebuild the cards.
        w.setStart(c.startedAfter);
        EXPECT_TRUE(host.calls.isEmpty());
        EXPECT_EQ(w.cards(), cardsBefore);
    }
}

TEST_F(WindowTest, EveryRouteGoesThroughTheSameStart)
{
    MainWindow w(settings);
    attach(w);
    w.pbStart->click();
    EXPECT_EQ(host.calls, (QStringList{"search", "state:1:5050"}));
    EXPECT_TRUE(w.pbStart->isChecked());

    host.calls.clear();
    // Tray index 0 is Start and index 1 is Stop, the same entries the tray test checks.
    w.tray()->menu()->actions().at(0)->trigger(); // Start while started: nothing
    EXPECT_TRUE(host.calls.isEmpty());
    w.tray()->menu()->actions().at(1)->trigger(); // Stop
    EXPECT_EQ(host.calls, (QStringList{"search", "state:0:5050"}));
    EXPECT_FALSE(w.pbStart->isChecked());

    // A refused start from the button leaves it unchecked.
    host.calls.clear();
    // With answer false the host refuses, so the button click must undo its own check.
    host.answer = false;
    w.pbStart->click();
    EXPECT_EQ(host.calls, (QStringList{"search", "state:1:5050"}));
    EXPECT_FALSE(w.pbStart->isChecked());
    EXPECT_EQ(w.pbStart->text(), QStringLiteral("Start"));
    EXPECT_TRUE(w.sbPort->isEnabled());
}

TEST_F(WindowTest, WithoutHostStartFailsAndSearchEmptiesCards)
{
    MainWindow w(settings);
    host.devices = {&a, &b};
    attach(w);
    w.pbSearch->click();
    ASSERT_EQ(w.cards().size(), 2);
    // Dropping every connection from the window to the host leaves no answer. The next search
    // shows no cards and a start stays off.
    QObject::disconnect(&w, nullptr, &host, nullptr);

    w.pbSearch->click();
    EXPECT_TRUE(w.cards().isEmpty());
    EXPECT_TRUE(cardTitles(w).isEmpty());
    w.setStart(true);
    EXPECT_FALSE(w.pbStart->isChecked());
    EXPECT_EQ(trayColour(w), kRed);
}

TEST_F(WindowTest, CardsShowTheLastRecordOnTop)
{
    // Stored names are keyed by serial. Z9 matches none of the devices and must survive later
    // writes.
    settings.groups.insert(QStringLiteral("gui_devices"), QJsonObject{{"B2", "Rooftop"}, {"Z9", "Absent"}});
    MainWindow w(settings);
    host.devices = {&a, &b, &c};
    attach(w);
    w.pbSearch->click();

    // The layout shows the host's list reversed: c, b, a. Titles read "model:  SN serial" with two
    // spaces.
    EXPECT_EQ(cardTitles(w), (QStringList{"Quillon:  SN C3", "FerrowDDC:  SN B2", "Pimbrel:  SN A1"}));
    const auto cards = w.cards();
    ASSERT_EQ(cards.size(), 3);
    // cards() keeps the host's order, unlike the layout: cards[0] is a and cards[2] is c.
    EXPECT_EQ(cards[0]->leAddress->text(), QStringLiteral("192.168.1.20:50001"));
    EXPECT_EQ(cards[1]->leAddress->text(), QStringLiteral("10.0.0.7:50000"));
    EXPECT_FALSE(cards[0]->leAddress->isHidden());
    EXPECT_FALSE(cards[0]->lbAddress->isHidden());
    // The USB receiver has no network address.
    EXPECT_TRUE(cards[2]->leAddress->isHidden());
    EXPECT_TRUE(cards[2]->lbAddress->isHidden());

    // B2's stored name fills b's card. Device a has none and shows only the placeholder, read-only
    // until edited.
    EXPECT_EQ(cards[1]->leName->text(), QStringLiteral("Rooftop"));
    EXPECT_TRUE(cards[0]->leName->text().isEmpty());
    EXPECT_EQ(cards[0]->leName->placeholderText(), QStringLiteral("Device name"));
    EXPECT_TRUE(cards[0]->leName->isReadOnly());
    EXPECT_TRUE(cards[0]->leName->isEnabled());

    // A new list replaces every card; an empty one leaves none.
    QPointer<SdrDeviceWidget> old = cards[0];
    host.devices = {&b};
    w.pbSearch->click();
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(cardTitles(w), QStringList{"FerrowDDC:  SN B2"});
    host.devices.clear();
    w.pbSearch->click();
    EXPECT_TRUE(cardTitles(w).isEmpty());
    // After an empty list only the spacer item remains.
    EXPECT_EQ(w.vlSaDevices->count(), 1); // the spacer stays below
}

TEST_F(WindowTest, NamingADevice)
{
    settings.groups.insert(QStringLiteral("gui_devices"), QJsonObject{{"Z9", "Absent"}});
    MainWindow w(settings);
    QSignalSpy names(&w, &MainWindow::devicesNameChanged);
    host.devices = {&a};
    attach(w);
    w.pbSearch->click();
    SdrDeviceWidget* card = w.cards().at(0);

    // Checking the edit button unlocks the name. Nothing is written until the button is released.
    card->pbEdit->setChecked(true);
    EXPECT_FALSE(card->leName->isReadOnly());
    EXPECT_EQ(settings.writes, 0);
    card->leName->setText(QStringLiteral("Tower"));
    card->pbEdit->setChecked(false);
    EXPECT_TRUE(card->leName->isReadOnly());
    // Releasing the button also disables the field.
    EXPECT_FALSE(card->leName->isEnabled());

    // The write merges into the stored group: Z9 is kept and A1 is added. devicesNameChanged
    // carries the whole merged object.
    const QJsonObject expected{{"Z9", "Absent"}, {"A1", "Tower"}};
    EXPECT_EQ(settings.writes, 1);
    EXPECT_EQ(settings.syncs, 1);
    EXPECT_EQ(settings.groups.value(QStringLiteral("gui_devices")), expected);
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(names[0][0].toJsonObject(), expected);

    // Releasing the button without a change still writes and reports.
    card->pbEdit->setChecked(true);
    card->pbEdit->setChecked(false);
    EXPECT_EQ(settings.writes, 2);
    EXPECT_EQ(settings.syncs, 2);
    EXPECT_EQ(names.size(), 2);

    // A cleared name is kept as an empty string.
    card->pbEdit->setChecked(true);
    card->leName->clear();
    card->pbEdit->setChecked(false);
    EXPECT_EQ(settings.groups.value(QStringLiteral("gui_devices")).value(QStringLiteral("A1")), QJsonValue(QString()));

    // A later search shows the stored name.
    card->pbEdit->setChecked(true);
    card->leName->setText(QStringLiteral("Mast"));
    card->pbEdit->setChecked(false);
    // A new search rebuilds the card from settings, so the last saved name appears.
    w.pbSearch->click();
    EXPECT_EQ(w.cards().at(0)->leName->text(), QStringLiteral("Mast"));
}

TEST_F(WindowTest, NamesThatWouldBreakTheClientMessageAreRefused)
{
    // B2 holds a ';' and C3 a number. Both are dropped on announcement, each logged once, leaving
    // only A1.
    settings.groups.insert(QStringLiteral("gui_devices"),
                           QJsonObject{{"A1", "Good"}, {"B2", "bad;name"}, {"C3", 42}});
    LogCapture log;
    MainWindow w(settings);
    QSignalSpy names(&w, &MainWindow::devicesNameChanged);
    // announceNames emits the filtered stored names without any search or host.
    w.announceNames();
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(names[0][0].toJsonObject(), (QJsonObject{{"A1", "Good"}}));
    EXPECT_EQ(log.count(QStringLiteral("Stored device name ignored")), 2);

    host.devices = {&a};
    attach(w);
    w.pbSearch->click();
    SdrDeviceWidget* card = w.cards().at(0);
    card->pbEdit->setChecked(true);
    // setText goes around the editor's validator. The save is refused: nothing is written or
    // emitted, and the field returns to the stored "Good".
    card->leName->setText(QStringLiteral("x:y")); // pasted past the validator
    card->pbEdit->setChecked(false);
    EXPECT_EQ(settings.writes, 0);
    EXPECT_EQ(settings.syncs, 0);
    EXPECT_EQ(names.size(), 1);
    EXPECT_EQ(card->leName->text(), QStringLiteral("Good"));
    EXPECT_EQ(log.count(QStringLiteral("Device name refused")), 1);
}

TEST_F(WindowTest, ClosingHidesOrMinimises)
{
    host.answer = true;
    {
        TrayWindow w(settings);
        attach(w);
        // With a tray, closing only hides the window. The service stays started, and a
        // double-click on the icon shows the window again.
        w.trayAvailable = true;
        w.show();
        w.setStart(true);
        host.calls.clear();
        w.close();
        EXPECT_FALSE(w.isVisible());
        EXPECT_TRUE(host.calls.isEmpty()); // the service keeps running
        EXPECT_EQ(trayColour(w), kGreen);
        emit w.tray()->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
        EXPECT_TRUE(w.isVisible());
    }
    {
        // Without a tray the window could not come back once hidden.
        LogCapture log;
        // Without a tray, close() minimises instead. Two closes log the missing tray only once.
        TrayWindow w(settings);
        w.show();
        w.close();
        w.close();
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(w.isMinimized());
        EXPECT_EQ(log.count(QStringLiteral("No system tray")), 1);
        // Tray index 3 is Restore, which brings the window back from minimised.
        w.tray()->menu()->actions().at(3)->trigger(); // Restore
        EXPECT_FALSE(w.isMinimized());
    }
    {
        TrayWindow w(settings);
        w.show();
        w.about()->show();
        // After setCloseState(true), close() hides the window even without a tray, and the About
        // dialog goes with it.
        w.setCloseState(true);
        w.close();
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(w.about()->isVisible());
    }
}

TEST_F(WindowTest, CpuReadOutTicksEverySecond)
{
    // Taking a reading now sets the start of the next measured interval.
    CpuUsage::usage(); // the next reading measures from here
    QElapsedTimer clock;
    clock.start();
    MainWindow w(settings);
    EXPECT_EQ(w.StatusBar->currentMessage(), QStringLiteral("CPU: 0%"));
    // The reading is a share of the whole machine, so one busy processor in 400 ms
    // reads 0 % from about 40 processors up: keep one busy per eight, about 5 % of the
    // machine on any count.
    const int processors = qMax(1, static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<std::thread> busy;
    for (int i = 0; i < (processors + 7) / 8; ++i)
        busy.emplace_back([&clock] {
            // volatile keeps the loop from being optimised away, so each thread really spins until
            // 400 ms.
            volatile double sink = 0;
            while (clock.elapsed() < 400)
                sink = sink + 1.0;
        });
    for (std::thread& thread : busy)
        thread.join();
    // Sleep until about 850 ms after the clock started. The readout must still show 0 there, so it
    // has not ticked early.
    QTest::qWait(850 - static_cast<int>(clock.elapsed()));
    EXPECT_EQ(w.StatusBar->currentMessage(), QStringLiteral("CPU: 0%"));

    const QRegularExpression readOut(QStringLiteral("^CPU: (\\d+)%$"));
    // Poll in 10 ms steps for up to one more second until the first tick changes the message.
    for (int i = 0; i < 100 && w.StatusBar->currentMessage() == QStringLiteral("CPU: 0%"); ++i)
        QTest::qWait(10);
    const QRegularExpressionMatch m = readOut.match(w.StatusBar->currentMessage());
    ASSERT_TRUE(m.hasMatch()) << w.StatusBar->currentMessage().toStdString();
    // The load from the busy threads must read as a whole percentage between 1 and 100.
    EXPECT_GT(m.captured(1).toInt(), 0);
    EXPECT_LE(m.captured(1).toInt(), 100);
}

TEST_F(WindowTest, AboutButtonRunsTheDialogModally)
{
    MainWindow w(settings);
    w.show();
    bool wasModal = false;
    // pbAbout's click blocks in the dialog's modal loop, where this callback records whether the
    // dialog was visible and modal. It then presses Close so the click returns.
    QTimer::singleShot(0, [&] {
        wasModal = w.about()->isVisible() && w.about()->isModal();
        w.about()->pushButton->click();
    });
    w.pbAbout->click();
    EXPECT_TRUE(wasModal);
    EXPECT_FALSE(w.about()->isVisible());
}
