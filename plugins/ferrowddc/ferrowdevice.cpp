#include "ferrowdevice.h"

#include <QDebug>
#include <QMutexLocker>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sondrelabstract.h"

using namespace FerrowWire;

namespace {
constexpr int readBufferBytes = 1247232; // about a thousand sample packets
constexpr int maxDatagram = 65536;
constexpr int waitMs = 3;
}

FerrowDevice::FerrowDevice(SondrelAbstract* dsp, QObject* parent)
    : QThread(parent)
    , m_dsp(dsp)
    , m_buffer(maxDatagram, '\0')
{
}

FerrowDevice::~FerrowDevice()
{
    close();
}

bool FerrowDevice::open(const QHostAddress& address, quint16 port)
{
    if (isOpen() || isRunning())
        return false;
    m_address = QHostAddress(address.toIPv4Address());
    m_port = port;
    m_expectedSeq = 0;
    m_missCount = 0;
    m_historyIndex = 0;
    m_historyValid.fill(false);
    m_processedRun = 0;
    m_resync = false;
    m_awaitingStream = false;
    start(QThread::TimeCriticalPriority);
    return waitPortOpen();
}

bool FerrowDevice::waitPortOpen()
{
    while (isRunning()) {
        if (isOpen())
            return true;
        QThread::msleep(5);
    }
    return isOpen();
}

void FerrowDevice::close()
{
    setOpened(false);
    if (isRunning())
        wait();
}

bool FerrowDevice::isOpen() const
{
    QMutexLocker lock(&m_stateLock);
    return m_opened;
}

void FerrowDevice::setOpened(bool opened)
{
    QMutexLocker lock(&m_stateLock);
    m_opened = opened;
}

void FerrowDevice::write(const QByteArray& datagram)
{
    QMutexLocker lock(&m_writeLock);
    m_writeQueue.append(datagram);
}

bool FerrowDevice::read(QByteArray& datagram)
{
    QMutexLocker lock(&m_readLock);
    if (m_readQueue.isEmpty())
        return false;
    datagram = m_readQueue.takeFirst();
    return true;
}

// A gain that is not a positive number would turn every sample after it into NaN,
// zero or noise of the wrong sign: the last good gain stays.
void FerrowDevice::setPreampCoeff(double dB)
{
    const double gain = std::exp(dB * 0.05 * std::log(10.0));
    if (!std::isfinite(gain) || gain <= 0.0) {
        qWarning() << Q_FUNC_INFO << "stream gain of" << dB << "dB refused; the gain stays" << m_gain.load();
        return;
    }
    m_gain.store(gain);
}

void FerrowDevice::resync()
{
    m_resync = true;
}

FerrowDevice::Counters FerrowDevice::counters() const
{
    QMutexLocker lock(&m_readLock);
    return m_counters;
}

// The socket shares its port (SO_REUSEADDR) so that a device search may bind the
// same port while the receiver is open, and it is connected to the receiver: the
// kernel then gives this socket every datagram of the receiver, whatever else is
// bound to the port later, and drops datagrams of other hosts before they arrive.
int FerrowDevice::openSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qWarning() << Q_FUNC_INFO << "socket:" << std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(m_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in peer = local;
    peer.sin_addr.s_addr = htonl(m_address.toIPv4Address());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        qWarning() << Q_FUNC_INFO << "cannot bind UDP port" << m_port << "for" << m_address.toString()
                   << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    const int size = readBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

void FerrowDevice::run()
{
    const int fd = openSocket();
    if (fd < 0)
        return;
    setOpened(true);
    while (isOpen()) {
        sendQueued(fd);
        receivePass(fd);
        pollfd wait{fd, POLLIN, 0};
        ::poll(&wait, 1, waitMs);
    }
    ::close(fd);
}

void FerrowDevice::sendQueued(int fd)
{
    QMutexLocker lock(&m_writeLock);
    for (const QByteArray& datagram : qAsConst(m_writeQueue))
        ::send(fd, datagram.constData(), static_cast<size_t>(datagram.size()), MSG_DONTWAIT);
    m_writeQueue.clear();
}

void FerrowDevice::receivePass(int fd)
{
    QMutexLocker lock(&m_readLock);
    for (;;) {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        // MSG_TRUNC reports the real size of a datagram larger than the buffer.
        const ssize_t size = ::recvfrom(fd, m_buffer.data(), static_cast<size_t>(m_buffer.size()),
                                        MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size < 0) {
            if (errno == EINTR || errno == ECONNREFUSED)
                continue;
            return;
        }
        handleDatagram(fd, static_cast<int>(qMin<ssize_t>(size, maxDatagram + 1)),
                       QHostAddress(ntohl(from.sin_addr.s_addr)));
    }
}

void FerrowDevice::handleDatagram(int fd, int size, const QHostAddress& sender)
{
    if (sender != m_address) {
        ++m_counters.foreign;
        return;
    }
    auto* data = reinterpret_cast<unsigned char*>(m_buffer.data());
    if (size < codeOffset + 2) {
        ++m_counters.tooShort;
        return;
    }
    if (u16(data + codeOffset) != typeSamples) {
        if (m_readQueue.size() >= maxReadQueue) {
            ++m_counters.overflow;
            return;
        }
        m_readQueue.append(QByteArray(m_buffer.constData(), size));
        return;
    }
    if (receiverProcess(data, size))
        ::send(fd, data, streamHeaderSize, MSG_DONTWAIT);
}

bool FerrowDevice::receiverProcess(unsigned char* packet, int size)
{
    if (size != samplePacketSize) {
        if (++m_counters.badSize == 1 || m_counters.badSize % 1000 == 0)
            qWarning() << Q_FUNC_INFO << "sample packet of" << size << "bytes dropped; total" << m_counters.badSize;
        return false;
    }
    const quint16 sequence = u16(packet + sequenceOffset);
    if (m_resync.exchange(false)) {
        m_awaitingStream = true;
        m_missCount = 0;
        m_processedRun = 0;
    }
    if (m_awaitingStream) {
        // A repeat of the previous stream after a restart must neither reach the
        // engine as new samples nor be taken for the new stream's first packet; it
        // gets no acknowledgement, as it belongs to a stream the receiver has left.
        // A restarted stream whose first numbers are the previous stream's last eight
        // loses those few packets.
        if (historySlot(sequence) >= 0) {
            ++m_counters.stale;
            return false;
        }
        m_awaitingStream = false;
        m_expectedSeq = sequence;
        m_historyValid.fill(false);
    }
    if (sequence == m_expectedSeq) {
        process(packet);
        return true;
    }
    const int slot = historySlot(sequence);
    if (slot >= 0) {
        m_missCount = 0;
        std::memcpy(packet, m_history[slot].data(), samplePacketSize);
        ++m_counters.repeated;
        return true;
    }
    // A repeat older than the history: the receiver missed our acknowledgement.
    // Acknowledge it again, but never take it for the stream having moved on. Only a
    // number handed on since the stream began can be such a repeat: a stream that
    // starts elsewhere must count toward the realignment instead.
    const auto behind = static_cast<quint16>(m_expectedSeq - sequence);
    if (behind >= 1 && behind <= m_processedRun) {
        putU16(packet + dataFlagOffset, 0);
        ++m_counters.late;
        return true;
    }
    ++m_counters.unexpected;
    const quint16 missedBefore = m_missCount;
    if (m_missCount < 0xFFFF)
        ++m_missCount;
    if (missedBefore < realignAfter)
        return false;
    realign(packet, sequence);
    return true;
}

// The slot that remembers `sequence`, or -1.
int FerrowDevice::historySlot(quint16 sequence) const
{
    for (int i = 0; i < historySize; ++i) {
        if (m_historyValid[i] && u16(m_history[i].data() + sequenceOffset) == sequence)
            return i;
    }
    return -1;
}

void FerrowDevice::process(unsigned char* packet)
{
    m_missCount = 0;
    m_scale = m_gain.load();
    decode(packet);
    putU16(packet + dataFlagOffset, 0);
    std::memcpy(m_history[m_historyIndex].data(), packet, samplePacketSize);
    m_historyValid[m_historyIndex] = true;
    m_historyIndex = (m_historyIndex + 1) % historySize;
    ++m_expectedSeq;
    if (m_processedRun < lateWindow)
        ++m_processedRun;
    ++m_counters.processed;
}

void FerrowDevice::decode(const unsigned char* packet)
{
    const double factor = m_scale / fullScale;
    const unsigned char* p = packet + streamHeaderSize;
    for (Complex& sample : m_block) {
        sample.re = s24(p) * factor;
        sample.im = s24(p + 3) * factor;
        p += bytesPerSample;
    }
    const int receiver = packet[receiverOffset];
    if (m_dsp)
        m_dsp->callbackRx(m_block.data(), m_spareBlock.data(), samplesPerPacket, receiver);
    else
        qDebug() << "bool FerrowDevice::receiverProcess(STRHDR*)" << 245;
}

// After a run of packets that match nothing the stream has moved on without us:
// acknowledge this one and take the next eight as remembered, so the receiver's
// repeats of them are answered and s + 8 is the next packet processed.
void FerrowDevice::realign(unsigned char* packet, quint16 sequence)
{
    putU16(packet + dataFlagOffset, 0);
    m_expectedSeq = static_cast<quint16>(sequence + historySize);
    for (int i = 0; i < historySize; ++i) {
        putU16(m_history[i].data() + sequenceOffset, static_cast<quint16>(sequence + historySize - i));
        putU16(m_history[i].data() + dataFlagOffset, 0);
        m_historyValid[i] = true;
    }
    m_processedRun = 0;
    ++m_counters.realigned;
}
