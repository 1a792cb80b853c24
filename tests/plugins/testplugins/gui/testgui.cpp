/*
 * Drives the host from a test by standing in for its window. At construction it logs the
 * application identity and hands the saved device names to the bridge, and show() may start the
 * service at once. When a control file is named, a 20 ms timer reads newly appended whole lines
 * from it, and run() dispatches each line as a command. Commands become signals to the host
 * (stateChanged, searchChanged, quitChanged) or settings and bridge calls, with each answer
 * logged. A separate 2 ms timer records the longest gap between its own ticks.
 */
#include "testgui.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "bridgeabstract.h"
#include "calllog.h"
#include "sdrdeviceinfoabstract.h"
#include "settingsabstract.h"

namespace {
const QString Tag = QStringLiteral("gui");
const QString NamesGroup = QStringLiteral("gui_devices");
}

TestGui::TestGui(BridgeAbstract& bridge, QObject* parent)
    : GuiAbstract(parent),
      m_bridge(bridge),
      m_port(CallLog::envInt("VALKOR_TEST_PORT", 5050)),
      m_threadNum(CallLog::envInt("VALKOR_TEST_GUI_THREADNUM", 8))
{
    CallLog::write(Tag, QStringLiteral("application"),
        QStringList{QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
            QCoreApplication::organizationName()}
            .join(QLatin1Char(' ')));
    // The saved names go to the bridge once, as the desktop window does.
    const QJsonObject names = m_bridge.settings()->settings(NamesGroup);
    // The names are logged in compact JSON before being passed on, so a test can check what the
    // bridge received.
    CallLog::write(Tag, QStringLiteral("names"),
        QString::fromUtf8(QJsonDocument(names).toJson(QJsonDocument::Compact)));
    m_bridge.setDevicesName(names);

    connect(&m_poll, &QTimer::timeout, this, &TestGui::poll);
    // A precise timer, so a late tick reflects a busy event loop rather than coarse timer slack.
    m_probe.setTimerType(Qt::PreciseTimer);
    connect(&m_probe, &QTimer::timeout, this, [this] {
        const qint64 now = m_probeClock.elapsed();
        // Each tick keeps the largest interval since the previous tick.
        m_probeMax = qMax(m_probeMax, now - m_probeLast);
        m_probeLast = now;
    });
    // Without a control file no commands are read at all.
    if (qEnvironmentVariableIsSet("VALKOR_TEST_GUI_CONTROL"))
        m_poll.start(20);
}

TestGui::~TestGui()
{
    CallLog::write(Tag, QStringLiteral("window destroyed"));
}

void TestGui::show()
{
    CallLog::write(Tag, QStringLiteral("show"));
    // Autostart is on unless the variable is 0. It uses the port fixed at construction or by an
    // earlier start command.
    if (CallLog::envInt("VALKOR_TEST_GUI_AUTOSTART", 1) != 0)
        start(m_port);
}

void TestGui::hide()
{
    CallLog::write(Tag, QStringLiteral("hide"));
}

void TestGui::close()
{
    CallLog::write(Tag, QStringLiteral("close"));
}

int TestGui::threadNum() const
{
    return m_threadNum;
}

uint TestGui::centralFreq() const
{
    // Always 0.
    return 0;
}

void TestGui::poll()
{
    QFile file(qEnvironmentVariable("VALKOR_TEST_GUI_CONTROL"));
    // The file is reopened on every tick. Nothing happens if it is missing or has no bytes past
    // those already consumed, so a truncated file is read again only once it grows past the old
    // offset.
    if (!file.open(QIODevice::ReadOnly) || file.size() <= m_offset)
        return;
    file.seek(m_offset);
    const QByteArray bytes = file.readAll();
    // Only whole lines; a command still being written waits for the next poll.
    const int end = bytes.lastIndexOf('\n');
    if (end < 0)
        return;
    // The offset advances only over complete lines; e.g. reading "start\nsto" runs start, moves 6
    // bytes and leaves sto for a later tick.
    m_offset += end + 1;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    for (const QByteArray& line : lines) {
        // Trimming also strips a trailing carriage return; blank lines are skipped.
        const QString command = QString::fromUtf8(line).trimmed();
        if (!command.isEmpty())
            run(command);
    }
}

void TestGui::run(const QString& line)
{
    CallLog::write(Tag, QStringLiteral("command"), line);
    // Repeated spaces collapse here, so rename and set rejoin their trailing words with single
    // spaces.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = words.value(0);
    if (verb == QLatin1String("start")) {
        // A given port sticks: later restart, stop and argument-less start use it. Text that is
        // not a number gives 0.
        if (words.size() > 1)
            m_port = words.at(1).toInt();
        start(m_port);
    } else if (verb == QLatin1String("stop")) {
        stop();
    } else if (verb == QLatin1String("restart")) {
        stop();
        start(m_port);
    } else if (verb == QLatin1String("search")) {
        search();
    } else if (verb == QLatin1String("rename") && words.size() >= 3) {
        rename(words.at(1), QStringList(words.mid(2)).join(QLatin1Char(' ')));
    } else if (verb == QLatin1String("set") && words.size() >= 4) {
        // Reads, modifies and writes back the whole group. The value is stored as a string and,
        // unlike rename, not synced.
        QJsonObject group = m_bridge.settings()->settings(words.at(1));
        group.insert(words.at(2), QStringList(words.mid(3)).join(QLatin1Char(' ')));
        m_bridge.settings()->setSettings(words.at(1), group);
    } else if (verb == QLatin1String("threadnum") && words.size() == 2) {
        m_threadNum = words.at(1).toInt();
    } else if (verb == QLatin1String("log") && words.size() >= 3) {
        // The text is cut from the raw line after the second space, so spacing inside the JSON
        // string survives the split above.
        issueMessage(words.at(1), line.section(QLatin1Char(' '), 2));
    } else if (verb == QLatin1String("image") && words.size() == 2) {
        // A null image (missing or unreadable file) logs missing instead of a size.
        const QImage image(words.at(1));
        CallLog::write(Tag, QStringLiteral("image"),
            words.at(1) + QLatin1Char(' ')
                + (image.isNull() ? QStringLiteral("missing")
                                  : QStringLiteral("%1x%2").arg(image.width()).arg(image.height())));
    } else if (verb == QLatin1String("probe") && words.size() == 2) {
        probe(words.at(1));
    } else if (verb == QLatin1String("quit")) {
        emit quitChanged();
    } else {
        // Also reached by a known verb with the wrong number of words.
        CallLog::write(Tag, QStringLiteral("unknown"), line);
    }
}

void TestGui::start(int port)
{
    search();
    // The answer is what the connected slot returns; the log records the port and that answer.
    const bool started = emit stateChanged(true, static_cast<ushort>(port));
    CallLog::write(Tag, QStringLiteral("state"),
        QStringLiteral("true %1 -> %2").arg(port).arg(started ? "true" : "false"));
}

void TestGui::stop()
{
    search();
    // Stop passes along the last port used by start.
    const bool stopped = emit stateChanged(false, static_cast<ushort>(m_port));
    CallLog::write(Tag, QStringLiteral("state"), QStringLiteral("false -> %1").arg(stopped ? "true" : "false"));
}

void TestGui::search()
{
    // The host answers with the device list; the log line gives the count followed by one
    // serial@address entry per device.
    const QList<SdrDeviceInfoAbstract*> devices = emit searchChanged();
    QStringList found;
    for (SdrDeviceInfoAbstract* device : devices)
        found << device->serial() + QLatin1Char('@') + device->address().toString();
    CallLog::write(Tag, QStringLiteral("search"),
        QString::number(devices.size()) + (found.isEmpty() ? QString() : QLatin1Char(' ') + found.join(' ')));
}

void TestGui::rename(const QString& serial, const QString& name)
{
    QJsonObject names = m_bridge.settings()->settings(NamesGroup);
    names.insert(serial, name);
    m_bridge.settings()->setSettings(NamesGroup, names);
    // Unlike set, the names are synced before the bridge receives the full map.
    m_bridge.settings()->sync();
    m_bridge.setDevicesName(names);
}

void TestGui::issueMessage(const QString& level, const QString& jsonText)
{
    // Wrapping the text in brackets lets a JSON string literal be parsed with its escapes; e.g. "a
    // b" with quotes becomes a b. Text that is not valid JSON gives an empty array, so plain hello
    // is used as it stands.
    const QJsonArray wrapped = QJsonDocument::fromJson("[" + jsonText.toUtf8() + "]").array();
    const QString text = wrapped.isEmpty() ? jsonText : wrapped.at(0).toString();
    const QByteArray bytes = text.toUtf8();
    // The text goes through %s so a percent sign is not read as a format. An unknown level emits
    // nothing, and fatal ends the process under Qt's default handling.
    if (level == QLatin1String("debug"))
        qDebug("%s", bytes.constData());
    else if (level == QLatin1String("info"))
        qInfo("%s", bytes.constData());
    else if (level == QLatin1String("warning"))
        qWarning("%s", bytes.constData());
    else if (level == QLatin1String("critical"))
        qCritical("%s", bytes.constData());
    else if (level == QLatin1String("fatal"))
        qFatal("%s", bytes.constData());
}

void TestGui::probe(const QString& action)
{
    if (action == QLatin1String("start")) {
        // Restarting the clock and zeroing both marks keeps each measurement independent of
        // earlier ones.
        m_probeClock.start();
        m_probeLast = 0;
        m_probeMax = 0;
        m_probe.start(2);
    } else if (action == QLatin1String("stop") && m_probe.isActive()) {
        m_probe.stop();
        const qint64 now = m_probeClock.elapsed();
        // Includes the gap from the last tick to now, so a block just before stop still counts.
        m_probeMax = qMax(m_probeMax, now - m_probeLast);
        CallLog::write(Tag, QStringLiteral("probe"), QStringLiteral("max_ms=%1").arg(m_probeMax));
    }
}
