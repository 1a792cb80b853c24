/*
 * Implements the test doubles for the desktop plug-in's host. The settings store and the GUI
 * manager record every request in public counters and lists that tests inspect. The GUI manager
 * connects each added GUI's signals to its own handlers and keeps those connections per GUI so
 * removal can cut them. LogCapture routes Qt's messages to the one live instance through a
 * file-level pointer.
 */
#include "fakehost.h"

#include <QCoreApplication>

void setAppIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("Valkor"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.6.6"));
}

void FakeSettings::setSettings(const QString& key, const QJsonObject& group)
{
    // Replaces any earlier group under the key. writes counts every call, including calls that
    // store an identical group.
    groups.insert(key, group);
    ++writes;
}

QJsonObject FakeSettings::settings(const QString& key) const
{
    return groups.value(key);
}

FakeDeviceInfo::FakeDeviceInfo(QString model, QString serial, QString address, quint16 port, QObject* parent)
    : SdrDeviceInfoAbstract(parent)
    , m_model(std::move(model))
    , m_serial(std::move(serial))
    , m_address(address)
    , m_port(port)
{
}

void FakeGuiManager::addGui(GuiAbstract* gui)
{
    guis.append(gui);
    // The handlers' return values reach the emitting GUI through these signals, which is how the
    // test's answer and device list travel back.
    m_connections[gui] = {
        connect(gui, &GuiAbstract::stateChanged, this, &FakeGuiManager::onState),
        connect(gui, &GuiAbstract::searchChanged, this, &FakeGuiManager::onSearch),
        connect(gui, &GuiAbstract::quitChanged, this, [this] {
            // The quit is counted before onQuit runs, so a finalize started from onQuit already
            // sees the count.
            ++quits;
            if (onQuit)
                onQuit();
        }),
    };
}

void FakeGuiManager::removeGui(GuiAbstract* gui)
{
    guis.removeAll(gui);
    // take removes the entry, and an unknown GUI yields an empty list, so nothing is disconnected.
    for (const auto& c : m_connections.take(gui))
        disconnect(c);
}

bool FakeGuiManager::onState(bool enable, ushort port)
{
    // The bool prints as 1 or 0, giving records such as "state:1:5050".
    calls << QStringLiteral("state:%1:%2").arg(enable).arg(port);
    return answer;
}

QList<SdrDeviceInfoAbstract*> FakeGuiManager::onSearch()
{
    calls << QStringLiteral("search");
    ++searchDepth;
    maxSearchDepth = qMax(maxSearchDepth, searchDepth);
    // A duringSearch that causes another search raises searchDepth above 1, and maxSearchDepth
    // keeps the highest depth reached.
    if (duringSearch)
        duringSearch();
    --searchDepth;
    return devices;
}

void FakeBridge::setQuitApp() {}

namespace {
LogCapture* g_capture = nullptr;

void capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // Messages arriving after the capture is destroyed are dropped.
    if (g_capture)
        g_capture->records << message;
}
}

LogCapture::LogCapture()
{
    g_capture = this;
    // One capture at a time: the handler that was installed before is kept and put back by the
    // destructor.
    m_previous = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_capture = nullptr;
}

int LogCapture::count(const QString& part) const
{
    int n = 0;
    for (const QString& r : records)
        n += r.contains(part) ? 1 : 0;
    return n;
}
