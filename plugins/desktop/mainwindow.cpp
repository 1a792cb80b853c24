/*
 * Runs the operator's window: start and stop, device cards from searches, and the CPU load. It
 * asks the host through signals whose return values carry the answers. Each host call and each
 * modal dialog runs inside a NestedRun, which counts open runs and marks host calls busy, so
 * re-entrant start and search requests are refused. Quits and queued actions wait until
 * endNestedRun sees the count reach zero. Device names are validated, saved to settings and
 * announced to the bridge.
 */
#include "mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QIcon>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "about.h"
#include "cpuusage.h"
#include "devicenamevalidator.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdevicewidget.h"
#include "settingsabstract.h"
#include "systemtray.h"

namespace {
const QString kNamesGroup = QStringLiteral("gui_devices");
}

MainWindow::NestedRun::NestedRun(MainWindow& window, bool hostCall)
    : m_window(window)
    , m_hostCall(hostCall)
{
    // Only host calls set the busy flag; an open dialog counts as a nested run but leaves start
    // and search usable.
    if (m_hostCall)
        m_window.m_hostBusy = true;
    ++m_window.m_nestedRuns;
}

MainWindow::NestedRun::~NestedRun()
{
    if (m_hostCall)
        m_window.m_hostBusy = false;
    m_window.endNestedRun();
}

MainWindow::MainWindow(SettingsAbstract& settings, QWidget* parent)
    : QMainWindow(parent)
    , m_settings(settings)
{
    setupUi(this);
    // Stored names that fail validation are dropped at load, so m_names holds only names the
    // validator accepts.
    m_names = validNames(m_settings.settings(kNamesGroup));
    setWindowTitle(QCoreApplication::applicationName());
    setWindowIcon(QIcon(QStringLiteral(":/images/logo.png")));
    createObjects();
}

MainWindow::~MainWindow() = default;

void MainWindow::createObjects()
{
    // Closing stays refused until setCloseState permits it, so a plain window close hides or
    // minimizes the window.
    m_closePermitted = false;
    m_started = false;
    m_about = new About(this);
    m_tray = new SystemTray(this);
    sbThreadNum->hide();
    StatusBar->showMessage(QStringLiteral("CPU: 0%"));

    connect(pbAbout, &QPushButton::clicked, this, &MainWindow::onAbout);
    connect(pbSearch, &QPushButton::clicked, this, &MainWindow::onSearch);
    connect(m_tray, &SystemTray::quitChanged, this, &MainWindow::onQuit);
    connect(m_tray, &SystemTray::restoreChanged, this, &MainWindow::onRestore);
    connect(m_tray, &SystemTray::startChanged, this, &MainWindow::setStart);
    connect(pbStart, &QPushButton::toggled, this, &MainWindow::setStart);
    connect(&m_cpuTimer, &QTimer::timeout, this, &MainWindow::onCpuTimer);

    m_cpuTimer.setInterval(1000);
    m_cpuTimer.start();
}

void MainWindow::setStart(bool state)
{
    // The early return also absorbs the toggled signal that showState raises after the flag is
    // set.
    if (state == m_started)
        return;
    if (m_hostBusy) {
        qDebug() << "The host is busy: start/stop request ignored";
        // A click has already flipped the button; it must keep showing the real state.
        showState(m_started);
        return;
    }
    NestedRun run(*this, true);
    // The cards are refreshed from a search before the state request, so they show what the host
    // found.
    setDevicesList(emit searchChanged());
    const bool accepted = emit stateChanged(state, static_cast<ushort>(sbPort->value()));
    // A refused request leaves the opposite of what was asked; for example, a refused start keeps
    // m_started false.
    m_started = accepted ? state : !state;
    showState(m_started);
}

void MainWindow::showState(bool state)
{
    // The flag is already written, so the toggled signal this causes returns at once.
    pbStart->setChecked(state);
    pbStart->setText(state ? tr("Stop") : tr("Start"));
    m_tray->setIconState(state);
}

void MainWindow::onSearch()
{
    if (m_hostBusy) {
        qDebug() << "The host is busy: search request ignored";
        return;
    }
    NestedRun run(*this, true);
    setDevicesList(emit searchChanged());
}

void MainWindow::onAbout()
{
    NestedRun run(*this, false);
    m_about->exec();
}

void MainWindow::onQuit()
{
    // While any nested run is open, the quit is only recorded, and endNestedRun emits it once the
    // count reaches zero.
    if (m_nestedRuns > 0) {
        m_quitPending = true;
        // An open About box would hold the quit until the operator closes it: end it.
        closeDialogs();
        return;
    }
    emit quitChanged();
}

// Each open dialog runs a nested event loop of its own (the About box, and Qt's About
// box opened from it, which hiding the About box would leave open).
void MainWindow::closeDialogs()
{
    const auto boxes = m_about->findChildren<QMessageBox*>();
    for (QMessageBox* box : boxes)
        box->done(QMessageBox::Close);
    if (m_about->isVisible())
        m_about->hide();
}

void MainWindow::endNestedRun()
{
    // Only the end of the outermost run acts; inner ends just count down.
    if (--m_nestedRuns > 0)
        return;
    // The actions are moved out first, so an action that queues another one adds it to a fresh
    // list and not to the one being walked.
    const auto actions = std::move(m_afterNestedRuns);
    m_afterNestedRuns.clear();
    for (const auto& action : actions)
        action();
    // A quit held back during the runs is emitted once, after the queued actions have run.
    if (m_quitPending) {
        m_quitPending = false;
        emit quitChanged();
    }
}

void MainWindow::afterNestedRuns(std::function<void()> action)
{
    // With no nested run open, the action runs at once, inside this call.
    if (m_nestedRuns > 0)
        m_afterNestedRuns.push_back(std::move(action));
    else
        action();
}

void MainWindow::onCpuTimer()
{
    StatusBar->showMessage(QStringLiteral("CPU: %1%").arg(CpuUsage::usage()));
}

void MainWindow::setDevicesList(const QList<SdrDeviceInfoAbstract*>& devices)
{
    // Every result rebuilds all the cards; the old ones are taken out of the layout and deleted.
    for (SdrDeviceWidget* card : qAsConst(m_cards)) {
        vlSaDevices->removeWidget(card);
        delete card;
    }
    m_cards.clear();

    for (SdrDeviceInfoAbstract* info : devices) {
        // Null entries in the host's list are skipped.
        if (!info)
            continue;
        const QString serial = info->serial();
        // The card shows the address in the form address:port.
        const QString address = info->address().toString() + QLatin1Char(':') + QString::number(info->port());
        auto* card = new SdrDeviceWidget(info->model(), serial, address, vlDevices);
        m_cards.append(card);
        // Inserting at index 0 puts each card above the earlier ones, so the cards appear in the
        // reverse of the host's order.
        vlSaDevices->insertWidget(0, card);
        // A serial without a saved name gets an empty string, because a missing key gives an
        // undefined value whose toString is empty.
        card->setName(getName(serial));
        connect(card, &SdrDeviceWidget::nameChanged, this, &MainWindow::onDeviceName);
    }
}

void MainWindow::onDeviceName(QString serial, QString name)
{
    // A refused name is not stored, and each card with that serial is reset to its saved name,
    // which undoes the edit on screen.
    if (!DeviceNameValidator::isValidName(name)) {
        qWarning() << "Device name refused for" << serial << ": at most 64 characters, none of ; , : or control characters";
        for (SdrDeviceWidget* card : qAsConst(m_cards)) {
            if (card->serial() == serial)
                card->setName(getName(serial));
        }
        return;
    }
    m_names.insert(serial, name);
    // The names are saved and synced before the bridge is told.
    m_settings.setSettings(kNamesGroup, m_names);
    m_settings.sync();
    emit devicesNameChanged(m_names);
}

QString MainWindow::getName(QString serial)
{
    return m_names.value(serial).toString();
}

void MainWindow::announceNames()
{
    emit devicesNameChanged(m_names);
}

QJsonObject MainWindow::validNames(const QJsonObject& stored)
{
    QJsonObject names;
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        // Values that are not strings are dropped, as well as names that fail the validator.
        if (it.value().isString() && DeviceNameValidator::isValidName(it.value().toString()))
            names.insert(it.key(), it.value());
        else
            qWarning() << "Stored device name ignored for" << it.key();
    }
    return names;
}

void MainWindow::onRestore()
{
    showNormal();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_closePermitted) {
        closeDialogs();
        event->accept();
        return;
    }
    event->ignore();
    // With a tray icon, closing only hides the window; the tray's restore and quit actions stay
    // reachable.
    if (isTrayAvailable()) {
        hide();
        return;
    }
    // Hidden without a tray icon, the window could never be brought back to quit.
    if (!m_minimiseWarned) {
        qWarning() << "No system tray available: the window is minimized instead of hidden";
        m_minimiseWarned = true;
    }
    showMinimized();
}

bool MainWindow::isTrayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::setCloseState(bool state)
{
    m_closePermitted = state;
}

int MainWindow::threadNum() const
{
    return sbThreadNum->value();
}
