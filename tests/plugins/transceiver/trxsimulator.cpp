/*
 * Runs the transceiver simulator as a child process inside the network namespace named by
 * VALKOR_RADIO_NS and talks to it in lines: each request is one compact JSON object per line on
 * standard input, and each answer is one JSON line on standard output. The constructor waits for a
 * line beginning "ready " and only then marks the simulator ready. Until then, command answers
 * every request with an error object and writes nothing. fault, clear, set and state each build
 * one request, and received and sent filter the simulator's datagram log by direction and command
 * code.
 */
#include "trxsimulator.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QtEndian>

TrxSimulator::TrxSimulator(const QStringList& devices)
{
    // Without the namespace variable nothing is started and m_ready stays false, so isReady and
    // error report why.
    const QByteArray radio = qgetenv("VALKOR_RADIO_NS");
    if (radio.isEmpty()) {
        m_error = "VALKOR_RADIO_NS is not set: run the test through trxlan.sh";
        return;
    }
    // nsenter joins the namespace given by --net and runs the Python simulator there; each device
    // spec becomes its own --device pair.
    QStringList args {"--net=" + QString::fromLocal8Bit(radio), "/usr/bin/python3",
                      QString(VALKOR_SOURCE_DIR) + "/tools/sim/valkor-sim", "--control"};
    for (const QString& device : devices)
        args << "--device" << device;
    // The forwarded error channel sends the child's stderr to the test's stderr, so stdout carries
    // only protocol lines.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start("nsenter", args);
    // Allows up to ten seconds for the ready line; on a timeout or an early exit the line is
    // empty, so the error message ends right after the colon.
    const QByteArray line = readLine(10000);
    m_ready = line.startsWith("ready ");
    if (!m_ready)
        m_error = "simulator did not start: " + QString::fromLocal8Bit(line);
}

TrxSimulator::~TrxSimulator()
{
    m_process.kill();
    m_process.waitForFinished(3000);
}

// Blocks until a whole line is buffered, the deadline passes or the process stops; returns the
// line trimmed of surrounding whitespace, or an empty array on timeout or exit.
QByteArray TrxSimulator::readLine(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return QByteArray();
        // The wait is clamped to at least 1 ms so it stays a finite positive timeout; the loop
        // re-checks the deadline after every wakeup.
        m_process.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    return m_process.readLine().trimmed();
}

QJsonObject TrxSimulator::command(QJsonObject request)
{
    if (!m_ready)
        return {{"error", m_error}};
    // Compact JSON keeps the request on a single line, which the newline ends.
    m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
    m_process.waitForBytesWritten(1000);
    // An empty or unparsable answer gives an empty object, so a caller reading a key such as "ok"
    // gets the default value.
    return QJsonDocument::fromJson(readLine(5000)).object();
}

void TrxSimulator::fault(const QString& kind, const QVector<int>& codes, int count, const QJsonValue& value,
                         int skip, int device)
{
    QJsonArray list;
    for (int code : codes)
        list.append(code);
    // "codes" and "count" are sent only when given: an empty code list or a negative count omits
    // the key.
    QJsonObject request {{"cmd", "fault"}, {"device", device}, {"kind", kind}, {"value", value}, {"skip", skip}};
    if (!codes.isEmpty())
        request.insert("codes", list);
    if (count >= 0)
        request.insert("count", count);
    command(request);
}

void TrxSimulator::clear(int device)
{
    command({{"cmd", "clear"}, {"device", device}});
}

void TrxSimulator::set(const QString& field, const QJsonValue& value, int device)
{
    command({{"cmd", "set"}, {"device", device}, {"field", field}, {"value", value}});
}

QJsonObject TrxSimulator::state(int device)
{
    return command({{"cmd", "state"}, {"device", device}});
}

QVector<TrxSimulator::Datagram> TrxSimulator::received(int code, int device)
{
    return log("in", code, device);
}

QVector<TrxSimulator::Datagram> TrxSimulator::sent(int code, int device)
{
    return log("out", code, device);
}

// Fetches the device's whole log on every call and filters it here. Each entry is an array holding
// the time, the direction, an element at index 2 that is not read, and the datagram as hex.
QVector<TrxSimulator::Datagram> TrxSimulator::log(const QString& direction, int code, int device)
{
    QVector<Datagram> result;
    const QJsonArray entries = command({{"cmd", "log"}, {"device", device}}).value("log").toArray();
    for (const QJsonValue& entry : entries) {
        const QJsonArray e = entry.toArray();
        if (e.at(1).toString() != direction)
            continue;
        Datagram d;
        d.time = e.at(0).toDouble();
        d.data = QByteArray::fromHex(e.at(3).toString().toLatin1());
        // With a code filter, the command code is the little-endian 16-bit word at bytes 2–3, so
        // datagrams shorter than 4 bytes never match; e.g. data starting 03 FF 04 00 has code 4.
        if (code >= 0 && (d.data.size() < 4 || qFromLittleEndian<quint16>(d.data.constData() + 2) != code))
            continue;
        result.append(d);
    }
    return result;
}
