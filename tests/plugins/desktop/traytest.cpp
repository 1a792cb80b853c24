/*
 * Google Test cases for the tray component: its menu layout, icon colours and signals, the delayed
 * single Quit, which activations ask for a restore, how the icon colour follows the state, and the
 * About dialog. Each test builds its own SystemTray or dialog after the fixture has set the
 * application identity. Colours are compared through iconCentre, which renders a small pixmap and
 * reads one pixel. Signals are observed with QSignalSpy. The modal About Qt box is closed from a
 * zero-delay timer so that the click that opens it returns.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "about.h"
#include "fakehost.h"
#include "systemtray.h"

namespace {

// Reads the middle pixel of a 16×16 rendering so an icon's colour can be compared as one QRgb. A
// null image gives 0, which matches none of the expected colours.
QRgb iconCentre(const QIcon& icon)
{
    const QImage image = icon.pixmap(16, 16).toImage();
    return image.isNull() ? 0 : image.pixel(8, 8);
}

// Centre colours expected of the tray icon when started (green) and stopped (red).
const QRgb kGreen = qRgb(0, 200, 0);
const QRgb kRed = qRgb(220, 0, 0);

class TrayTest : public ::testing::Test
{
protected:
    // Runs before each test, ahead of any widget construction.
    void SetUp() override { setAppIdentity(); }
};

} // namespace

TEST_F(TrayTest, MenuEntriesAndWhatTheyEmit)
{
    SystemTray tray;
    QSignalSpy start(&tray, &SystemTray::startChanged);
    QSignalSpy restore(&tray, &SystemTray::restoreChanged);
    QSignalSpy quit(&tray, &SystemTray::quitChanged);

    const QList<QAction*> entries = tray.menu()->actions();
    // Six entries, with separators at 2 and 4, so the actions sit at indexes 0, 1, 3 and 5.
    ASSERT_EQ(entries.size(), 6);
    EXPECT_TRUE(entries[2]->isSeparator());
    EXPECT_TRUE(entries[4]->isSeparator());
    struct Case {
        int index;
        const char* text;
        QRgb iconColour;
    };
    const Case cases[] = {{0, "&Start", qRgb(0, 160, 0)},
                          {1, "&Stop", qRgb(160, 0, 0)},
                          {3, "&Restore", qRgb(0, 0, 160)},
                          {5, "&Quit", qRgb(90, 90, 90)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(entries[c.index]->text(), QString::fromLatin1(c.text));
        EXPECT_TRUE(entries[c.index]->isEnabled());
        EXPECT_EQ(iconCentre(entries[c.index]->icon()), c.iconColour);
    }

    // Start and Stop always ask, whatever the state.
    entries[0]->trigger();
    // Start once and Stop twice give three startChanged emissions, true, false, false. A second
    // Stop still asks, so the tray keeps no started state of its own.
    entries[1]->trigger();
    entries[1]->trigger();
    ASSERT_EQ(start.size(), 3);
    EXPECT_TRUE(start[0][0].toBool());
    EXPECT_FALSE(start[1][0].toBool());
    EXPECT_FALSE(start[2][0].toBool());
    // Restore emits restoreChanged once, and no entry so far has emitted quitChanged.
    entries[3]->trigger();
    EXPECT_EQ(restore.size(), 1);
    EXPECT_EQ(quit.size(), 0);
}

TEST_F(TrayTest, QuitGoesOutOnceAfterTheMenuHasReturned)
{
    SystemTray tray;
    QSignalSpy quit(&tray, &SystemTray::quitChanged);
    QAction* quitEntry = tray.menu()->actions().last();

    QElapsedTimer clock;
    clock.start();
    quitEntry->trigger();
    quitEntry->trigger(); // a second choice within the delay asks nothing more
    EXPECT_EQ(quit.size(), 0);
    // wait() runs the event loop until the delayed emission arrives, or fails after 2 s.
    ASSERT_TRUE(quit.wait(2000));
    // A coarse Qt timer may fire up to 5 % early; the clock counts whole milliseconds.
    EXPECT_GE(clock.elapsed(), 90);
    // A further 250 ms shows that the second trigger queued no second emission.
    QTest::qWait(250);
    EXPECT_EQ(quit.size(), 1);
}

TEST_F(TrayTest, OnlyDoubleClickRestores)
{
    SystemTray tray;
    QSignalSpy restore(&tray, &SystemTray::restoreChanged);
    const QSystemTrayIcon::ActivationReason ignored[] = {QSystemTrayIcon::Unknown, QSystemTrayIcon::Context,
                                                        QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick};
    // Emitting activated directly stands in for each kind of click on the icon.
    for (auto reason : ignored)
        emit tray.trayIcon()->activated(reason);
    EXPECT_EQ(restore.size(), 0);
    emit tray.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(restore.size(), 1);
}

TEST_F(TrayTest, IconFollowsState)
{
    SystemTray tray;
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Valkor"));
    // A fresh tray starts in the stopped colour.
    EXPECT_EQ(iconCentre(tray.trayIcon()->icon()), kRed);
    tray.setIconState(true);
    EXPECT_EQ(iconCentre(tray.trayIcon()->icon()), kGreen);
    tray.setIconState(false);
    EXPECT_EQ(iconCentre(tray.trayIcon()->icon()), kRed);
}

TEST_F(TrayTest, AboutBox)
{
    QWidget parent;
    About about(&parent);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("Valkor"));
    EXPECT_EQ(about.label_3->text(), QStringLiteral("Version: 0.6.6"));
    EXPECT_EQ(about.label_2->text(), QStringLiteral("Valkor"));
    EXPECT_TRUE(about.windowFlags().testFlag(Qt::Tool));
    EXPECT_FALSE(about.isVisible());
    ASSERT_FALSE(about.label->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(about.label->hasScaledContents());

    // About Qt opens Qt's own box over the dialog; Close hides the dialog.
    QString qtBoxTitle = QStringLiteral("none");
    // The zero-delay callback runs inside the About Qt box's modal loop. It records the box's
    // title and closes it so that click() returns. If no message box is modal, the title stays
    // "none" and the check after the click fails.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        qtBoxTitle = box->windowTitle();
        EXPECT_EQ(box->parent(), &about);
        box->done(0);
    });
    about.show();
    about.pbAboutQt->click();
    EXPECT_NE(qtBoxTitle, QStringLiteral("none"));
    EXPECT_TRUE(about.isVisible());
    about.pushButton->click();
    EXPECT_FALSE(about.isVisible());
}
