/*
 * Builds the tray icon, its menu and four actions, and turns their clicks into signals: Start and
 * Stop give startChanged with true or false, Restore and a double click give restoreChanged, and
 * Quit arms a 100 ms single-shot timer whose timeout gives quitChanged. The icon starts on the
 * stopped image, and setIconState swaps between the two images.
 */
#include "systemtray.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>

namespace {
const char* const kRunningIcon = ":/images/images/status_enable.png";
const char* const kStoppedIcon = ":/images/images/status_disable.png";
// Quit goes out from the event loop, after the menu has finished its own handling.
constexpr int kQuitDelayMs = 100;
}

SystemTray::SystemTray(QObject* parent)
    : QObject(parent)
{
    createObjects();
}

// The icon and the menu are made without a parent, so they are deleted here by hand. The icon goes
// first, while the menu it shows still exists.
SystemTray::~SystemTray()
{
    delete m_trayIcon;
    delete m_menu;
}

void SystemTray::createObjects()
{
    createActions();
    createTrayIcon();
    setTrayIcon(QIcon(QString::fromLatin1(kStoppedIcon)));
}

void SystemTray::createActions()
{
    m_startAction = new QAction(QIcon(QStringLiteral(":/images/images/connect.png")), tr("&Start"), this);
    connect(m_startAction, &QAction::triggered, this, [this] { emit startChanged(true); });

    m_stopAction = new QAction(QIcon(QStringLiteral(":/images/images/disconnect.png")), tr("&Stop"), this);
    connect(m_stopAction, &QAction::triggered, this, [this] { emit startChanged(false); });

    m_restoreAction = new QAction(QIcon(QStringLiteral(":/images/images/display.png")), tr("&Restore"), this);
    connect(m_restoreAction, &QAction::triggered, this, &SystemTray::restoreChanged);

    m_quitAction = new QAction(QIcon(QStringLiteral(":/images/images/quit.png")), tr("&Quit"), this);
    connect(m_quitAction, &QAction::triggered, this, &SystemTray::appQuit);

    m_quitTimer.setSingleShot(true);
    m_quitTimer.setInterval(kQuitDelayMs);
    connect(&m_quitTimer, &QTimer::timeout, this, &SystemTray::quitChanged);
}

void SystemTray::createTrayIcon()
{
    m_menu = new QMenu;
    m_menu->addAction(m_startAction);
    m_menu->addAction(m_stopAction);
    m_menu->addSeparator();
    m_menu->addAction(m_restoreAction);
    m_menu->addSeparator();
    m_menu->addAction(m_quitAction);

    m_trayIcon = new QSystemTrayIcon;
    m_trayIcon->setContextMenu(m_menu);
    m_trayIcon->setToolTip(QCoreApplication::applicationName());
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &SystemTray::trayClicked);
}

// Every icon change also sets the icon visible again.
void SystemTray::setTrayIcon(const QIcon& icon)
{
    m_trayIcon->setIcon(icon);
    m_trayIcon->setVisible(true);
}

void SystemTray::setIconState(bool state)
{
    setTrayIcon(QIcon(QString::fromLatin1(state ? kRunningIcon : kStoppedIcon)));
}

void SystemTray::appQuit()
{
    // A second Quit within the delay must not ask the host twice.
    if (!m_quitTimer.isActive())
        m_quitTimer.start();
}

// Single, middle and context clicks fall through with nothing emitted; the menu is left to the
// platform.
void SystemTray::trayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        emit restoreChanged();
}
