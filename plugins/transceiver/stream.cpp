#include "stream.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "buttons.h"
#include "exmath.h"
#include "modelprofile.h"
#include "sensor.h"
#include "sondrelabstract.h"
#include "status.h"

namespace {
using namespace StreamFormat;

// A 24-bit sample in bits 8-31 of a 32-bit word reaches full scale at this value.
constexpr double ReceiveFullScale = 2147483392.0; // 8388607 x 256
constexpr double AnswerFullScale = 2147483647.0;
constexpr int ReadBufferBytes = 4988928;
constexpr int DatagramsPerTurn = 40;
constexpr qint64 SilenceLimitMs = 999;
// The longest wait for the next datagram; it bounds the watchdog's resolution.
constexpr int WaitForDataMs = 10;

quint16 readU16(const quint8* data)
{
    return qFromLittleEndian<quint16>(data);
}

void writeU16(quint8* data, quint16 value)
{
    qToLittleEndian<quint16>(value, data);
}

quint8* bytes(STRHDR* packet)
{
    return reinterpret_cast<quint8*>(packet);
}

quint16 sequenceOf(const quint8* datagram)
{
    return readU16(datagram + offsetof(STRHDR, sequence));
}

void setDataFlag(quint8* datagram, quint16 flag)
{
    writeU16(datagram + offsetof(STRHDR, dataFlag), flag);
}

// 24-bit two's-complement samples into bits 8-31 of a word, as doubles.
void unpack(const quint8* samples, Complex* block)
{
    double* values = reinterpret_cast<double*>(block);
    for (int i = 0; i < Samples * 2; ++i, samples += 3) {
        const quint32 word = (quint32(samples[0]) << 8) | (quint32(samples[1]) << 16) | (quint32(samples[2]) << 24);
        values[i] = static_cast<qint32>(word);
    }
}

// Doubles in [-1, 1] to 24-bit samples; values outside are limited first, a value
// that is not a number becomes 0, so no conversion ever leaves the 32-bit range.
void pack(const Complex* block, quint8* samples)
{
    const double* values = reinterpret_cast<const double*>(block);
    for (int i = 0; i < Samples * 2; ++i, samples += 3) {
        double value = values[i];
        if (!(value > -1.0))
            value = std::isnan(value) ? 0.0 : -1.0;
        else if (value > 1.0)
            value = 1.0;
        const qint32 word = static_cast<qint32>(value * AnswerFullScale) >> 8;
        samples[0] = static_cast<quint8>(word);
        samples[1] = static_cast<quint8>(word >> 8);
        samples[2] = static_cast<quint8>(word >> 16);
    }
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Telemetry records differ between the protocol revisions.
using TelemetryRecord = std::conditional_t<ModelProfile::Protocol::revision == Revision::A, adc_data, ADC_DATA>;
} // namespace

Stream::Stream(SondrelAbstract* dsp, QObject* parent)
    : QThread(parent), m_dsp(dsp), m_buttons(new Buttons), m_sensor(new Sensor), m_address(QString::fromLatin1(ModelProfile::defaultAddress))
{
    // Slots that were never filled still answer as their direction's datagrams.
    for (Datagram& slot : m_rx.history)
        writeU16(slot.data() + offsetof(STRHDR, type), TypeReceive);
    for (Datagram& slot : m_tx.history)
        writeU16(slot.data() + offsetof(STRHDR, type), TypeTransmit);
}

Stream::~Stream()
{
    // A running QThread must not be destroyed: end it even when the owner forgot.
    close();
    if (isRunning())
        wait();
    delete m_buttons;
    delete m_sensor;
}

int Stream::open(const QHostAddress& address, unsigned short port)
{
    if (m_opened.load())
        return AlreadyOpen;
    if (address.isNull())
        return NullAddress;
    if (isRunning())
        wait(); // a thread that just failed its bind is on its way out
    m_address = address;
    bool ipv4 = false;
    m_deviceIpv4 = address.toIPv4Address(&ipv4);
    if (!ipv4)
        qWarning() << Q_FUNC_INFO << __LINE__ << "Device address is not IPv4:" << address.toString();
    m_port = port;
    reset();
    start(QThread::TimeCriticalPriority);
    if (!waitPortOpen()) {
        wait();
        return BindFailed;
    }
    if (!m_opened.load())
        return OpenLost;
    m_buttons->open();
    return Ok;
}

int Stream::close()
{
    if (!m_opened.exchange(false))
        return AlreadyClosed;
    wait();
    m_buttons->close();
    return Ok;
}

bool Stream::waitPortOpen()
{
    while (isRunning()) {
        {
            QMutexLocker lock(&m_stateLock);
            if (m_opened.load())
                return true;
        }
        pause(1);
    }
    return m_opened.load();
}

void Stream::reset()
{
    QMutexLocker lock(&m_stateLock);
    m_rx.expected = m_tx.expected = 0;
    m_rx.index = m_tx.index = 0;
    m_rx.miss = m_tx.miss = 0;
}

void Stream::resetCnt()
{
    QMutexLocker lock(&m_stateLock);
    m_rx.expected = 0;
    m_tx.expected = 0;
}

void Stream::setCurrentTransmitter(unsigned int transmitter)
{
    QMutexLocker lock(&m_txLock);
    m_currentTransmitter = transmitter;
}

void Stream::setPreampCorrect(double db)
{
    const double factor = std::pow(10.0, db / 20.0);
    if (!std::isfinite(factor) || factor <= 0.0) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Correction refused:" << db << "dB";
        return;
    }
    QMutexLocker lock(&m_scaleLock);
    m_preampCorrect = factor;
}

Stream::Counters Stream::counters() const
{
    Counters c;
    c.receivePackets = m_receivePackets.value();
    c.transmitRequests = m_transmitRequests.value();
    c.answers = m_answers.value();
    c.answerFailures = m_answerFailures.value();
    c.repeats = m_repeats.value();
    c.realignments = m_realignments.value();
    c.unmatched = m_unmatched.value();
    c.engineRefused = m_engineRefused.value();
    c.telemetry = m_telemetry.value();
    c.buttonRecords = m_buttonRecords.value();
    c.foreign = m_foreign.value();
    c.wrongSize = m_wrongSize.value();
    c.ignored = m_ignored.value();
    return c;
}

bool Stream::matchHistory(Direction& direction, quint16 sequence, STRHDR* packet)
{
    for (const Datagram& slot : direction.history) {
        if (sequenceOf(slot.data()) == sequence) {
            direction.miss = 0;
            std::memcpy(packet, slot.data(), DatagramSize);
            m_repeats.add();
            return true;
        }
    }
    return false;
}

void Stream::keep(Direction& direction, const STRHDR* packet)
{
    std::memcpy(direction.history[static_cast<size_t>(direction.index)].data(), packet, DatagramSize);
    ++direction.expected;
    direction.index = (direction.index + 1) % HistorySize;
}

bool Stream::receiverProcess(STRHDR* packet)
{
    QMutexLocker lock(&m_stateLock);
    m_receivePackets.add();
    quint8* datagram = bytes(packet);
    const quint16 sequence = sequenceOf(datagram);
    if (sequence == m_rx.expected) {
        m_rx.miss = 0;
        unpack(datagram + HeaderSize, m_rxIn.data());
        {
            QMutexLocker scale(&m_scaleLock);
            exMath::div(ReceiveFullScale / m_preampCorrect, reinterpret_cast<double*>(m_rxIn.data()), Samples * 2);
        }
        const int receiver = datagram[offsetof(STRHDR, receiver)];
        if (m_dsp && m_dsp->callbackRx(m_rxIn.data(), m_rxOut.data(), Samples, receiver)) {
            pack(m_rxOut.data(), datagram + HeaderSize);
        } else {
            setDataFlag(datagram, 0);
            m_engineRefused.add();
        }
        keep(m_rx, packet);
        return true;
    }
    if (matchHistory(m_rx, sequence, packet))
        return true;
    m_unmatched.add();
    if (m_rx.miss++ >= RealignAfter) {
        setDataFlag(datagram, 0);
        m_rx.expected = static_cast<quint16>(sequence + HistorySize);
        for (int slot = 0; slot < HistorySize; ++slot) {
            quint8* stored = m_rx.history[static_cast<size_t>(slot)].data();
            writeU16(stored + offsetof(STRHDR, sequence), static_cast<quint16>(sequence + HistorySize - slot));
            setDataFlag(stored, 0);
        }
        m_realignments.add();
    }
    return true;
}

bool Stream::transmitterProcess(STRHDR* packet)
{
    QMutexLocker lock(&m_stateLock);
    m_transmitRequests.add();
    quint8* datagram = bytes(packet);
    const quint16 sequence = sequenceOf(datagram);
    if (sequence == m_tx.expected) {
        m_tx.miss = 0;
        unpack(datagram + HeaderSize, m_txIn.data());
        exMath::div(ReceiveFullScale, reinterpret_cast<double*>(m_txIn.data()), Samples * 2);
        bool delivered = false;
        {
            QMutexLocker tx(&m_txLock);
            delivered = m_dsp && m_dsp->callbackTx(m_txIn.data(), m_txOut.data(), Samples, static_cast<int>(m_currentTransmitter));
        }
        if (delivered) {
            pack(m_txOut.data(), datagram + HeaderSize);
        } else {
            setDataFlag(datagram, 0);
            m_engineRefused.add();
        }
        keep(m_tx, packet);
        return true;
    }
    if (matchHistory(m_tx, sequence, packet))
        return true;
    m_unmatched.add();
    if (m_tx.miss++ >= RealignAfter) {
        setDataFlag(datagram, 0);
        m_tx.expected = static_cast<quint16>(sequence + 1);
        m_realignments.add();
    }
    return true;
}

void Stream::bandScopeProcess(STRHDR* packet)
{
    Q_UNUSED(packet)
}

void Stream::answer(int socket, const quint8* data)
{
    const size_t size = readU16(data + offsetof(STRHDR, dataFlag)) ? DatagramSize : HeaderSize;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_port);
    to.sin_addr.s_addr = htonl(m_deviceIpv4);
    if (::sendto(socket, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size))
        m_answers.add();
    else
        m_answerFailures.add();
}

bool Stream::dispatch(int socket, quint8* data, qint64 size)
{
    if (size < 4) {
        m_wrongSize.add();
        return false;
    }
    STRHDR* packet = reinterpret_cast<STRHDR*>(data);
    switch (readU16(data + offsetof(STRHDR, type))) {
    case TypeReceive:
    case TypeTransmit:
        if (size != DatagramSize) {
            m_wrongSize.add();
            return false;
        }
        if (readU16(data + offsetof(STRHDR, type)) == TypeReceive)
            receiverProcess(packet);
        else
            transmitterProcess(packet);
        answer(socket, data);
        return true;
    case TypeTelemetry:
        if (size < static_cast<qint64>(sizeof(TelemetryRecord))) {
            m_wrongSize.add();
            return false;
        }
        m_telemetry.add();
        m_sensor->addData(reinterpret_cast<const TelemetryRecord*>(data));
        return false;
    case TypeButtons:
        if (size < static_cast<qint64>(sizeof(BUT_DATA))) {
            m_wrongSize.add();
            return false;
        }
        m_buttonRecords.add();
        m_buttons->addData(reinterpret_cast<const BUT_DATA*>(data));
        return false;
    case TypeBandScope:
        bandScopeProcess(packet);
        m_ignored.add();
        return false;
    default:
        m_ignored.add();
        return false;
    }
}

void Stream::run()
{
    QUdpSocket udp;
    // The devices speak IPv4 only: an IPv4 socket keeps the addresses plain.
    if (!udp.bind(QHostAddress::AnyIPv4, m_port)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Can not open UDP port, error:" << udp.errorString();
        emit forceClose();
        return;
    }
    udp.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, ReadBufferBytes);
    udp.setPauseMode(QAbstractSocket::PauseNever);
    // The socket is read and written directly: one system call per datagram, and
    // MSG_TRUNC tells the true length of a datagram too long for the buffer.
    const int socket = static_cast<int>(udp.socketDescriptor());
    {
        QMutexLocker lock(&m_stateLock);
        m_opened = true;
    }
    QElapsedTimer watchdog;
    watchdog.start();
    while (m_opened.load()) {
        if (watchdog.elapsed() > SilenceLimitMs) {
            qWarning() << Q_FUNC_INFO << __LINE__ << "Device" << m_address.toString()
                       << "silent for more than a second: stream stopped";
            emit forceClose();
            break;
        }
        for (int i = 0; i < DatagramsPerTurn; ++i) {
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t size = ::recvfrom(socket, m_datagram.data(), m_datagram.size(), MSG_DONTWAIT | MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (size < 0)
                break;
            if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != m_deviceIpv4) {
                m_foreign.add();
                continue;
            }
            if (size > static_cast<ssize_t>(m_datagram.size())) {
                m_wrongSize.add();
                continue;
            }
            if (dispatch(socket, m_datagram.data(), size))
                watchdog.restart();
        }
        // Both revisions wait on the socket: the next datagram wakes the thread at
        // once, and an idle stream costs no wakeups beyond the watchdog's.
        pollfd wait{socket, POLLIN, 0};
        ::poll(&wait, 1, WaitForDataMs);
    }
}
