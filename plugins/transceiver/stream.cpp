/*
 * Runs the sample stream on its own thread. A UDP socket bound to the given port receives the
 * device's datagrams in batches, hands receive and transmit blocks to the DSP engine and sends
 * each processed block back to the device in place. Receive and transmit each keep a ring of
 * recent answers, so a repeated sequence number gets its stored answer again, and a run of unknown
 * numbers realigns the expected one. Telemetry and button records go to Sensor and Buttons, and
 * other types are only counted. open() starts the thread and waits until the port is bound;
 * close() clears m_opened and joins the thread; m_stateLock guards the sequence state shared by
 * the thread and reset().
 */
#include "stream.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "buttons.h"
#include "exmath.h"
#include "modelprofile.h"
#include "realtimescheduling.h"
#include "sensor.h"
#include "sondrelabstract.h"
#include "status.h"

namespace {
using namespace StreamFormat;

// A 24-bit sample in bits 8-31 of a 32-bit word reaches full scale at this value.
constexpr double ReceiveFullScale = 2147483392.0; // 8388607 x 256
// Outgoing samples are scaled to the whole 32-bit range and then shifted down by 8, so 1.0 becomes
// 0x7FFFFF, the largest 24-bit value.
constexpr double AnswerFullScale = 2147483647.0;
// Asked of the socket as its receive buffer, so bursts are held while a turn is served; the system
// may grant a different size.
constexpr int ReadBufferBytes = 4988928;
// Upper bound of datagrams read by one receive call and answered by one send call; also the number
// of slots in Turn.
constexpr int DatagramsPerTurn = 40;
// Longest gap between answered stream datagrams before run() stops the stream.
constexpr qint64 SilenceLimitMs = 999;
// The longest wait for the next datagram; it bounds the watchdog's resolution and the
// time close() waits for the thread.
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
    // Each complex sample is two doubles, so 2 x Samples values are read at three bytes each.
    // Example: bytes FF FF 7F give the word 0x7FFFFF00, which is ReceiveFullScale; bytes 00 00 80
    // give 0x80000000, the most negative 32-bit value.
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
        // The negated test also catches NaN, which fails every comparison.
        if (!(value > -1.0))
            value = std::isnan(value) ? 0.0 : -1.0;
        else if (value > 1.0)
            value = 1.0;
        // Example: 0.5 gives 1073741823 before the shift and 0x3FFFFF after it, and -1.0 ends as
        // 0x800000.
        const qint32 word = static_cast<qint32>(value * AnswerFullScale) >> 8;
        samples[0] = static_cast<quint8>(word);
        samples[1] = static_cast<quint8>(word >> 8);
        samples[2] = static_cast<quint8>(word >> 16);
    }
}

void pause(int ms)
{
    // Lets the calling thread keep handling its events while it polls; waitPortOpen uses it
    // between checks.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Telemetry records differ between the protocol revisions.
using TelemetryRecord = std::conditional_t<ModelProfile::Protocol::revision == Revision::A, adc_data, ADC_DATA>;

// Room beyond the largest valid record: together with MSG_TRUNC it tells an oversize
// datagram from a valid one.
constexpr size_t SlotBytes = 2048;
} // namespace

// At the stream's rate the cost is in system calls and wake-ups, not in the samples:
// one call reads everything that waits, one call sends all the answers. Fixed space,
// made once with the stream.
struct Stream::Turn {
    // Each slot holds one received datagram, and its answer is sent from the same slot, so a
    // turn's buffers must not be read into again before its answers are out.
    std::array<std::array<quint8, SlotBytes>, DatagramsPerTurn> buffers{};
    // Filled by recvmmsg with each datagram's sender; takeTurn checks it.
    std::array<sockaddr_in, DatagramsPerTurn> sources{};
    std::array<iovec, DatagramsPerTurn> in{};
    std::array<mmsghdr, DatagramsPerTurn> received{};
    std::array<iovec, DatagramsPerTurn> out{};
    std::array<mmsghdr, DatagramsPerTurn> answers{};
    // Destination of every answer, set once per run() from the device address and the bound port.
    sockaddr_in device{};

    // recvmmsg writes back each header's name length, flags and length, so every header is rebuilt
    // before each read.
    void prepareReading()
    {
        for (size_t i = 0; i < received.size(); ++i) {
            in[i] = {buffers[i].data(), SlotBytes};
            received[i] = {};
            received[i].msg_hdr.msg_name = &sources[i];
            received[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            received[i].msg_hdr.msg_iov = &in[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
    }
    void setDevice(quint32 ipv4, quint16 port)
    {
        device.sin_family = AF_INET;
        device.sin_port = htons(port);
        device.sin_addr.s_addr = htonl(ipv4);
    }
    // at counts answers, not received slots, so answers stay packed at the front even when
    // datagrams between them get none.
    void addAnswer(int at, quint8* data, size_t size)
    {
        out[static_cast<size_t>(at)] = {data, size};
        mmsghdr& answer = answers[static_cast<size_t>(at)];
        answer = {};
        answer.msg_hdr.msg_name = &device;
        answer.msg_hdr.msg_namelen = sizeof device;
        answer.msg_hdr.msg_iov = &out[static_cast<size_t>(at)];
        answer.msg_hdr.msg_iovlen = 1;
    }
};

Stream::Stream(SondrelAbstract* dsp, QObject* parent)
    : QThread(parent), m_dsp(dsp), m_buttons(new Buttons), m_sensor(new Sensor), m_address(QString::fromLatin1(ModelProfile::defaultAddress)),
      m_turn(std::make_unique<Turn>())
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
    // Deleted only after the thread has ended, because run() feeds both.
    delete m_buttons;
    delete m_sensor;
}

// Binding happens on the stream thread, so open() starts the thread and then waits for its
// outcome.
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
    // For an address that is not IPv4 only the warning follows; takeTurn then accepts only sources
    // equal to the resulting value.
    m_deviceIpv4 = address.toIPv4Address(&ipv4);
    if (!ipv4)
        qWarning() << Q_FUNC_INFO << __LINE__ << "Device address is not IPv4:" << address.toString();
    m_port = port;
    // Sequence state is cleared before the thread starts, so the first datagrams are compared
    // against 0.
    reset();
    start(QThread::TimeCriticalPriority);
    // False means the thread ended without setting m_opened, as it does when bind or socket set-up
    // fails; waiting lets it finish.
    if (!waitPortOpen()) {
        wait();
        return BindFailed;
    }
    // m_opened can already be false again if close() ran between the thread setting it and this
    // check.
    if (!m_opened.load())
        return OpenLost;
    m_buttons->open();
    return Ok;
}

int Stream::close()
{
    // exchange lets only one caller through. The loop in run() sees the cleared flag after at most
    // one receive time-out and returns. After the watchdog has stopped the thread, m_opened is
    // still set, so close() still succeeds and finds the thread already ended.
    if (!m_opened.exchange(false))
        return AlreadyClosed;
    wait();
    m_buttons->close();
    return Ok;
}

bool Stream::waitPortOpen()
{
    // Polls each millisecond while the thread lives; reading m_opened under m_stateLock pairs with
    // run(), which sets it under the same lock.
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
    // Held because the stream thread changes the same fields while it holds this lock.
    QMutexLocker lock(&m_stateLock);
    m_rx.expected = m_tx.expected = 0;
    m_rx.index = m_tx.index = 0;
    m_rx.miss = m_tx.miss = 0;
}

void Stream::resetCnt()
{
    // Only the expected numbers restart; history, ring position and miss counts stay, so repeats
    // still find their stored answers.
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
    // Decibels to an amplitude factor: 6 dB gives about 1.995 and -20 dB gives 0.1. An infinite or
    // zero result from an extreme input is refused, and the previous factor stays.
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
    // Each counter is read on its own while the thread may still be counting, so the set is not a
    // snapshot of one instant.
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
    // Linear search over every stored slot. A hit copies the stored, already processed answer over
    // the request, so a repeat gets the same answer without running the engine again, and the run
    // of misses ends.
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
    // Overwrites the oldest slot, with index wrapping at HistorySize; the packet is stored after
    // processing, so it is exactly what was answered.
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
    // In sequence: the samples are converted, passed through the engine and written back over the
    // request's own samples.
    if (sequence == m_rx.expected) {
        m_rx.miss = 0;
        unpack(datagram + HeaderSize, m_rxIn.data());
        {
            QMutexLocker scale(&m_scaleLock);
            // Dividing by ReceiveFullScale / correction maps full scale to 1.0 and applies the
            // preamp factor in the same pass; example: a factor of 2 makes a full-scale sample
            // 2.0.
            exMath::div(ReceiveFullScale / m_preampCorrect, reinterpret_cast<double*>(m_rxIn.data()), Samples * 2);
        }
        const int receiver = datagram[offsetof(STRHDR, receiver)];
        if (m_dsp && m_dsp->callbackRx(m_rxIn.data(), m_rxOut.data(), Samples, receiver)) {
            pack(m_rxOut.data(), datagram + HeaderSize);
        } else {
            // Without an engine, or when the engine declines, the cleared data flag makes takeTurn
            // answer with the header only.
            setDataFlag(datagram, 0);
            m_engineRefused.add();
        }
        keep(m_rx, packet);
        return true;
    }
    if (matchHistory(m_rx, sequence, packet))
        return true;
    m_unmatched.add();
    // Post-increment, so realignment happens on the (RealignAfter + 1)th unmatched datagram in a
    // row; before that, an unmatched request is answered unchanged, with its flag as received.
    if (m_rx.miss++ >= RealignAfter) {
        setDataFlag(datagram, 0);
        // Example with sequence 500: the history is refilled with 500 + HistorySize down to 501,
        // all flagged empty. Requests 501 to 500 + HistorySize - 1 then get header-only answers
        // from it, and 500 + HistorySize is the next one processed.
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
        // Transmit samples are scaled to [-1, 1] without the preamp correction.
        exMath::div(ReceiveFullScale, reinterpret_cast<double*>(m_txIn.data()), Samples * 2);
        bool delivered = false;
        {
            // m_txLock keeps setCurrentTransmitter from changing the index during the call.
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
    // Unlike the receive side, realignment only moves the expected number just past this request;
    // the history keeps its stored answers.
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

bool Stream::dispatch(quint8* data, qint64 size)
{
    // Under 4 bytes the type field is never read.
    if (size < 4) {
        m_wrongSize.add();
        return false;
    }
    STRHDR* packet = reinterpret_cast<STRHDR*>(data);
    switch (readU16(data + offsetof(STRHDR, type))) {
    case TypeReceive:
    case TypeTransmit:
        // Stream blocks must be exactly one datagram long. They are the only types dispatch
        // answers, which it signals by returning true.
        if (size != DatagramSize) {
            m_wrongSize.add();
            return false;
        }
        if (readU16(data + offsetof(STRHDR, type)) == TypeReceive)
            receiverProcess(packet);
        else
            transmitterProcess(packet);
        return true;
    case TypeTelemetry:
        // Records may be longer than their structure but not shorter, and they are never answered.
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

int Stream::readTurn(int socket)
{
    m_turn->prepareReading();
    // Waits for the first datagram (at most the socket's receive time-out), then takes
    // what else is there without waiting. MSG_TRUNC makes each length the datagram's
    // true one, also beyond the slot.
    const int received = ::recvmmsg(socket, m_turn->received.data(), DatagramsPerTurn, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    // A time-out without data returns -1, which becomes an empty turn.
    return std::max(received, 0);
}

int Stream::takeTurn(int received)
{
    int answers = 0;
    for (int i = 0; i < received; ++i) {
        const mmsghdr& message = m_turn->received[static_cast<size_t>(i)];
        const sockaddr_in& from = m_turn->sources[static_cast<size_t>(i)];
        // Only datagrams whose source is the opened device's IPv4 address are served; the source
        // port is not checked.
        if (message.msg_hdr.msg_namelen < sizeof from || from.sin_family != AF_INET
            || ntohl(from.sin_addr.s_addr) != m_deviceIpv4) {
            m_foreign.add();
            continue;
        }
        // With MSG_TRUNC, msg_len is the true length, so a datagram longer than its slot is caught
        // here instead of being served truncated.
        if (message.msg_len > SlotBytes || (message.msg_hdr.msg_flags & MSG_TRUNC)) {
            m_wrongSize.add();
            continue;
        }
        quint8* data = m_turn->buffers[static_cast<size_t>(i)].data();
        if (!dispatch(data, message.msg_len))
            continue;
        // A cleared data flag means there are no samples to return, so the answer is the header
        // alone.
        const size_t size = readU16(data + offsetof(STRHDR, dataFlag)) ? DatagramSize : HeaderSize;
        m_turn->addAnswer(answers++, data, size);
    }
    return answers;
}

void Stream::sendAnswers(int socket, int count)
{
    // Example with 5 answers: if the first call sends 2 and the next refuses, answer 2 is counted
    // as failed and the call retries from answer 3. at grows on every pass, so the loop ends.
    int at = 0;
    while (at < count) {
        // A full send buffer refuses an answer rather than holding up the stream.
        const int sent = ::sendmmsg(socket, m_turn->answers.data() + at, static_cast<unsigned>(count - at), MSG_DONTWAIT);
        if (sent <= 0) {
            // The first one was refused; the rest get their own try.
            m_answerFailures.add();
            ++at;
            continue;
        }
        for (int i = at; i < at + sent; ++i) {
            const mmsghdr& answer = m_turn->answers[static_cast<size_t>(i)];
            // A sent length shorter than the answer's size counts as a failure.
            if (answer.msg_len == answer.msg_hdr.msg_iov->iov_len)
                m_answers.add();
            else
                m_answerFailures.add();
        }
        at += sent;
    }
}

bool Stream::setWaitForData(int socket)
{
    // The receive time-out only acts on a blocking descriptor, so O_NONBLOCK is cleared as well;
    // the time-out then bounds how long recvmmsg waits.
    const timeval wait{0, WaitForDataMs * 1000};
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return false;
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool Stream::serveTurn(int socket)
{
    // Answers point into the turn's receive slots, so sending has to finish before the next read.
    const int answers = takeTurn(readTurn(socket));
    sendAnswers(socket, answers);
    // Only answered stream datagrams count, so telemetry, buttons and foreign traffic alone do not
    // keep the watchdog alive.
    return answers > 0;
}

void Stream::run()
{
    QUdpSocket udp;
    // The devices speak IPv4 only: an IPv4 socket keeps the addresses plain.
    if (!udp.bind(QHostAddress::AnyIPv4, m_port)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Can not open UDP port, error:" << udp.errorString();
        // m_opened stays false, so waitPortOpen sees the thread end and open() reports BindFailed.
        emit forceClose();
        return;
    }
    udp.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, ReadBufferBytes);
    udp.setPauseMode(QAbstractSocket::PauseNever);
    // The socket is read and written directly, a turn's datagrams in one system call
    // each way, and the reading call itself waits for the next datagram.
    const int socket = static_cast<int>(udp.socketDescriptor());
    if (!setWaitForData(socket)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Can not set up the UDP port, error:" << std::strerror(errno);
        emit forceClose();
        return;
    }
    // Answers go to the device at the same port number that this side is bound to.
    m_turn->setDevice(m_deviceIpv4, m_port);
    // Real-time scheduling is asked for only when wanted, and recorded only if granted.
    m_realtime = m_realtimeWanted.load() && RealtimeScheduling::requestForThisThread();
    qInfo() << Q_FUNC_INFO << __LINE__ << "Stream thread for" << m_address.toString()
            << (m_realtime.load() ? "runs real-time" : "runs with ordinary scheduling");
    {
        // Set under m_stateLock, the lock waitPortOpen reads it under; only from here on is the
        // port ready.
        QMutexLocker lock(&m_stateLock);
        m_opened = true;
    }
    QElapsedTimer watchdog;
    watchdog.start();
    while (m_opened.load()) {
        // The watchdog ends the loop itself and emits forceClose; m_opened stays set until close()
        // clears it.
        if (watchdog.elapsed() > SilenceLimitMs) {
            qWarning() << Q_FUNC_INFO << __LINE__ << "Device" << m_address.toString()
                       << "silent for more than a second: stream stopped";
            emit forceClose();
            break;
        }
        if (serveTurn(socket))
            watchdog.restart();
    }
}
