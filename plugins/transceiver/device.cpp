#include "device.h"

#include <QDebug>
#include <QMutexLocker>
#include <QTimer>
#include <QUdpSocket>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "qwait.h"

namespace {

constexpr bool revisionA = Device::Protocol::revision == Revision::A;

// Revision A: the re-send pass period and the number of re-sends of an unwaited item.
constexpr int resendPeriodMs = 5;
constexpr quint32 resendsA = 4;
// Revision B: transmissions after the first; one poll turn reads at most this many.
constexpr quint32 resendsB = 5;
constexpr int datagramsPerTurn = 10;
constexpr int turnSleepUs = 100;
// An idle revision B link blocks on its socket; this bounds each block.
constexpr int idlePollMs = 100;
// Waiting callers look for their answer this often (nested event loop steps).
constexpr std::chrono::milliseconds waitStep(revisionA ? 5 : 3);

constexpr int readBufferSize = 38976;

bool isStreamType(int code)
{
    if constexpr (revisionA) {
        Q_UNUSED(code)
        return false;
    } else {
        const auto& types = RevisionB::streamTypes;
        return std::find(types.begin(), types.end(), code) != types.end();
    }
}

quint32 ipv4(const QHostAddress& address)
{
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    return ok ? value : 0;
}

} // namespace

Device::Device(QObject* parent)
    : QThread(parent)
    , m_address(QString::fromLatin1(ModelProfile::defaultAddress))
    , m_addressV4(ipv4(m_address))
{
    for (int i = 0; i < Protocol::calibrationCount; ++i)
        m_calibration[i] = Protocol::defaultCalibration[i];
    if constexpr (!revisionA)
        m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Device::~Device()
{
    if (isOpen())
        close();
    wait();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

Status Device::open(const QHostAddress& address, unsigned short port)
{
    if (isOpen())
        return AlreadyOpen;
    if (address.isNull())
        return NullAddress;
    wait(); // a thread that ended after a failed bind
    m_address = address;
    m_addressV4 = ipv4(address);
    m_port = port;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waitList.clear();
        m_resendList.clear();
    }
    {
        QMutexLocker send(&m_sendLock);
        m_sendList.clear();
    }
    {
        QMutexLocker answer(&m_answerLock);
        m_answerList.clear();
    }
    if constexpr (revisionA) {
        m_bindPending = 1;
        start();
    } else {
        start(QThread::TimeCriticalPriority);
    }
    if (!waitPortOpen()) {
        wait();
        return BindFailed;
    }
    readRootCalibrations();
    return isOpen() ? Ok : OpenLost;
}

Status Device::close()
{
    if (!isOpen())
        return AlreadyClosed;
    if (m_streaming)
        stopStream();
    m_opened = false;
    if constexpr (revisionA) // queued, so it also ends a loop that has yet to start
        postToLinkThread([this] { exit(); });
    else
        wake();
    wait();
    return Ok;
}

bool Device::isOpen() const
{
    return m_opened;
}

bool Device::waitPortOpen()
{
    if constexpr (revisionA) {
        // The link thread clears the flag once its bind attempt is over.
        while (m_bindPending.load() != 0)
            QThread::yieldCurrentThread();
        return m_opened;
    } else {
        while (isRunning()) {
            if (m_opened)
                return true;
            qwait(std::chrono::milliseconds(1));
        }
        return m_opened;
    }
}

Device::Calibration Device::rootCalibration() const
{
    std::lock_guard<std::mutex> lock(m_calibrationLock);
    return m_calibration;
}

void Device::setCalibration(const Calibration& values)
{
    std::lock_guard<std::mutex> lock(m_calibrationLock);
    m_calibration = values;
}

Device::Item Device::newItem(const QByteArray& data, bool wait, int timeoutMs)
{
    auto item = std::make_shared<QueueItem>();
    item->wait = wait;
    item->timeoutMs = static_cast<quint32>(std::max(timeoutMs, 1));
    item->id = m_nextId++;
    item->data = data;
    return item;
}

bool Device::write(QByteArray& data, bool wait, int timeoutMs)
{
    if (!isOpen())
        return false;
    const Item item = newItem(data, wait, timeoutMs);
    const bool queued = addInQueue(item);
    if (!wait)
        return queued;
    // The link thread no longer touches a finished item: it is off every list.
    if (queued && item->state == QueueItem::Answered) {
        data = item->data;
        return true;
    }
    data.clear();
    return false;
}

bool Device::addInQueue(const Item& item)
{
    if (!item)
        return false;
    if constexpr (revisionA) {
        // The link thread may replace the item's data by the answer at any moment.
        const QByteArray request = item->data;
        item->timer.start();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (item->wait)
                m_waitList.append(item);
            else
                m_resendList.push_back(item);
        }
        // The item is listed before its datagram leaves, so a prompt answer finds it.
        transmit(request);
        if (!item->wait)
            postToLinkThread([this] {
                if (!m_resendTimer->isActive())
                    m_resendTimer->start();
            });
    } else {
        {
            QMutexLocker lock(&m_sendLock);
            m_sendList.append(item);
        }
        wake();
    }
    if (item->wait)
        return waitCmd(item) != nullptr;
    return true;
}

void Device::withdraw(const Item& item)
{
    if (!item)
        return;
    if constexpr (revisionA) {
        // Re-sends leave from the link thread under this lock, so none follows.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (item->state == QueueItem::Pending)
            item->state = QueueItem::Failed;
        m_resendList.remove(item);
    } else {
        // Marked first: the link thread drops a request that is no longer pending
        // when it meets it in the send list, also one it was moving between the lists.
        {
            QMutexLocker answer(&m_answerLock);
            if (item->state == QueueItem::Pending)
                item->state = QueueItem::Failed;
            m_answerList.removeOne(item);
        }
        QMutexLocker send(&m_sendLock);
        m_sendList.removeOne(item);
    }
}

Device::Item Device::waitCmd(const Item& item)
{
    if constexpr (revisionA) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Closing the link ends every wait at once.
                if (item->state == QueueItem::Pending
                    && (item->timer.elapsed() > 4 * qint64(item->timeoutMs) || !m_opened))
                    item->state = QueueItem::Failed;
                if (item->state != QueueItem::Pending) {
                    m_waitList.removeOne(item);
                    return item;
                }
            }
            qwait(waitStep);
        }
    } else {
        for (;;) {
            {
                QMutexLocker lock(&m_answerLock);
                if (item->state != QueueItem::Pending) {
                    m_answerList.removeOne(item);
                    return item;
                }
            }
            // The link thread fails what it holds when it ends; an item queued after
            // that is failed here, so no caller waits forever.
            if (!isOpen() && !isRunning()) {
                {
                    QMutexLocker send(&m_sendLock);
                    m_sendList.removeOne(item);
                }
                QMutexLocker answer(&m_answerLock);
                m_answerList.removeOne(item);
                if (item->state == QueueItem::Pending)
                    item->state = QueueItem::Failed;
                return item;
            }
            qwait(waitStep);
        }
    }
}

int Device::acceptedCode(const QByteArray& datagram, const QHostAddress& sender)
{
    // Only the code is matched: the id and marker bytes of an answer are the firmware's
    // (a boot loader answers with other values there), the status is the command's to read.
    if (ipv4(sender) != m_addressV4 || datagram.size() < CMD_HDR::size) {
        // Logged at the 1st, 2nd, 4th, 8th ... drop, so a flood cannot flood the log.
        const quint64 count = ++m_dropped;
        if ((count & (count - 1)) == 0)
            qWarning() << "Device: dropped a datagram of" << datagram.size() << "bytes from" << sender.toString()
                       << "(" << count << "dropped so far)";
        return -1;
    }
    return CMD_HDR::codeOf(datagram);
}

void Device::run()
{
    if constexpr (revisionA)
        runA();
    else
        runB();
}

// ---- Revision A --------------------------------------------------------------

void Device::runA()
{
    QUdpSocket socket;
    QTimer timer;
    if (!socket.bind(QHostAddress::AnyIPv4, m_port)) {
        qWarning() << "Device: cannot bind the control port" << m_port << socket.errorString();
        m_bindPending = 0;
        return;
    }
    socket.setReadBufferSize(readBufferSize);
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_socket = &socket;
    }
    connect(&socket, &QUdpSocket::readyRead, &socket, [this] { onReadyRead(); }, Qt::DirectConnection);
    connect(&timer, &QTimer::timeout, &timer, [this] { checkSend(); }, Qt::DirectConnection);
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(resendPeriodMs);
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_resendTimer = &timer;
    }
    m_opened = true;
    m_bindPending = 0;
    exec();
    timer.stop();
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_socket = nullptr;
        m_resendTimer = nullptr;
    }
    socket.close();
}

// Runs `call` in the link thread's event loop (revision A); dropped when the loop is
// gone. Events posted before the loop starts run once it does.
void Device::postToLinkThread(std::function<void()> call)
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    if (m_resendTimer)
        QMetaObject::invokeMethod(m_resendTimer, std::move(call), Qt::QueuedConnection);
}

void Device::transmit(const QByteArray& datagram)
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    // A short write is covered by the re-send pass (unwaited) or the caller's time-out.
    if (m_socket)
        m_socket->writeDatagram(datagram, m_address, m_port);
}

void Device::onReadyRead()
{
    for (;;) {
        QByteArray datagram;
        QHostAddress sender;
        {
            std::lock_guard<std::mutex> lock(m_socketLock);
            if (!m_socket || !m_socket->hasPendingDatagrams())
                return;
            datagram.resize(static_cast<int>(std::max<qint64>(m_socket->pendingDatagramSize(), 0)));
            const qint64 got = m_socket->readDatagram(datagram.data(), datagram.size(), &sender);
            datagram.resize(static_cast<int>(std::max<qint64>(got, 0)));
        }
        const int code = acceptedCode(datagram, sender);
        if (code < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto matches = [code](const Item& item) {
            return item->state == QueueItem::Pending && CMD_HDR::codeOf(item->data) == code;
        };
        Item match;
        auto waiting = std::find_if(m_waitList.begin(), m_waitList.end(), matches);
        if (waiting != m_waitList.end()) {
            match = *waiting;
        } else {
            auto unwaited = std::find_if(m_resendList.begin(), m_resendList.end(), matches);
            if (unwaited != m_resendList.end())
                match = *unwaited;
        }
        if (match) {
            match->state = QueueItem::Answered;
            match->data = datagram;
        }
    }
}

void Device::checkSend()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resendList.remove_if([](const Item& item) {
        if (item->state == QueueItem::Pending && item->sendCount > resendsA)
            item->state = QueueItem::Failed; // its sender may look (outcome)
        return item->state != QueueItem::Pending;
    });
    for (const Item& item : m_resendList) {
        if (item->timer.elapsed() <= qint64(item->timeoutMs))
            continue;
        if (item->sendCount < resendsA)
            transmit(item->data);
        ++item->sendCount;
    }
    // An idle link needs no ticks; the next unwaited request starts them again.
    if (m_resendList.empty())
        m_resendTimer->stop();
}

// ---- Revision B --------------------------------------------------------------

void Device::runB()
{
    auto* socket = new QUdpSocket;
    if (!socket->bind(QHostAddress::AnyIPv4, m_port)) {
        qWarning() << "Device: cannot bind the control port" << m_port << socket->errorString();
        delete socket;
        return;
    }
    m_opened = true;
    const int fd = static_cast<int>(socket->socketDescriptor());
    while (m_opened) {
        sendPhase(*socket);
        receivePhase(*socket);
        sweep();
        idleWait(fd);
    }
    failPending();
    socket->close();
    delete socket;
}

void Device::sendPhase(QUdpSocket& socket)
{
    if (!m_sendLock.tryLock(1))
        return;
    while (!m_sendList.isEmpty()) {
        Item item = m_sendList.takeFirst();
        QMutexLocker answer(&m_answerLock);
        if (item->state != QueueItem::Pending)
            continue; // withdrawn by its sender
        item->timer.start();
        // A datagram the socket refuses counts as sent and lost: the sweep re-sends
        // it and finally fails it, instead of retrying it here without end.
        socket.writeDatagram(item->data, m_address, m_port);
        m_answerList.append(item);
    }
    m_sendLock.unlock();
}

void Device::receivePhase(QUdpSocket& socket)
{
    for (int n = 0; n < datagramsPerTurn && socket.hasPendingDatagrams(); ++n) {
        QByteArray datagram(static_cast<int>(std::max<qint64>(socket.pendingDatagramSize(), 0)), Qt::Uninitialized);
        QHostAddress sender;
        const qint64 got = socket.readDatagram(datagram.data(), datagram.size(), &sender);
        datagram.resize(static_cast<int>(std::max<qint64>(got, 0)));
        const int code = acceptedCode(datagram, sender);
        if (code < 0 || isStreamType(code))
            continue;
        // One answer answers one request: the oldest unanswered one of its code.
        QMutexLocker lock(&m_answerLock);
        int oldest = -1;
        for (int i = 0; i < m_answerList.size(); ++i) {
            const Item& item = m_answerList.at(i);
            if (item->state != QueueItem::Pending || CMD_HDR::codeOf(item->data) != code)
                continue;
            if (oldest < 0 || item->id < m_answerList.at(oldest)->id)
                oldest = i;
        }
        if (oldest < 0)
            continue;
        const Item item = m_answerList.at(oldest);
        item->state = QueueItem::Answered;
        item->data = datagram;
        if (!item->wait)
            m_answerList.removeAt(oldest); // a waiting caller takes its own off the list
    }
}

void Device::sweep()
{
    QList<Item> resend;
    {
        QMutexLocker lock(&m_answerLock);
        for (int i = 0; i < m_answerList.size();) {
            const Item item = m_answerList.at(i);
            if (item->state != QueueItem::Pending || item->timer.elapsed() < qint64(item->timeoutMs)) {
                ++i;
                continue;
            }
            if (item->sendCount < resendsB) {
                ++item->sendCount;
                resend.append(item);
                m_answerList.removeAt(i);
            } else {
                item->state = QueueItem::Failed;
                if (item->wait)
                    ++i; // stays for its caller
                else
                    m_answerList.removeAt(i);
            }
        }
        if (resend.isEmpty())
            return;
        QMutexLocker send(&m_sendLock);
        for (int i = resend.size() - 1; i >= 0; --i)
            m_sendList.prepend(resend.at(i));
    }
}

void Device::idleWait(int socketFd)
{
    bool busy = false;
    {
        QMutexLocker lock(&m_answerLock);
        for (const Item& item : qAsConst(m_answerList))
            busy = busy || item->state == QueueItem::Pending;
    }
    if (m_sendLock.tryLock()) {
        busy = busy || !m_sendList.isEmpty();
        m_sendLock.unlock();
    } else {
        busy = true;
    }
    if (busy) {
        QThread::usleep(turnSleepUs);
        return;
    }
    // Nothing in flight: sleep until a datagram arrives, a request is queued or the
    // link closes, rather than spinning every 100 us.
    pollfd fds[2] = {{socketFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int count = m_wakeFd >= 0 ? 2 : 1;
    if (::poll(fds, count, idlePollMs) > 0 && count == 2 && (fds[1].revents & POLLIN)) {
        eventfd_t value = 0;
        ::eventfd_read(m_wakeFd, &value);
    }
}

void Device::wake()
{
    if (m_wakeFd >= 0)
        ::eventfd_write(m_wakeFd, 1);
}

void Device::failPending()
{
    QMutexLocker send(&m_sendLock);
    QMutexLocker answer(&m_answerLock);
    for (const Item& item : qAsConst(m_sendList))
        m_answerList.append(item);
    m_sendList.clear();
    for (int i = 0; i < m_answerList.size();) {
        const Item item = m_answerList.at(i);
        if (item->state == QueueItem::Pending)
            item->state = QueueItem::Failed;
        if (item->wait)
            ++i;
        else
            m_answerList.removeAt(i);
    }
}
