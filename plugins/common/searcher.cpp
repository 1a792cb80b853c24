/*
 * Runs one discovery search on a thread of its own. search() clears the last result and starts
 * run(), which sends the request from a system-chosen port. run() then reads answers until the
 * window ends, the abort flag is set or the datagram cap is hit, and stores the records under
 * m_lock. readAnswers passes each datagram to SEARCH_ANS::parse, and addRecord caps the list and
 * can drop duplicate serials. searchCurrent chains search, wait and deviceList into one blocking
 * call.
 */
#include "searcher.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QUdpSocket>

#include "searchans.h"
#include "searchreq.h"

Searcher::Searcher(const DiscoveryProfile& profile, QObject* parent)
    : QThread(parent)
    , m_profile(profile)
{
}

Searcher::~Searcher()
{
    // Setting the flag before wait lets a running search leave its loop after at most one 50 ms
    // wait, rather than after the whole window.
    m_abort = true;
    wait();
}

void Searcher::search(quint16 port)
{
    // The port of a search that is already running stays as it was.
    if (isRunning())
        return;
    m_port = port;
    {
        QMutexLocker locker(&m_lock);
        // run writes the result only at its end, so with keepDuplicates set, deviceList called
        // during a search returns this empty list.
        m_result.clear();
    }
    start(QThread::InheritPriority);
}

QList<Receiver> Searcher::deviceList() const
{
    // The wait is skipped on the search thread itself, where it could never return; const_cast is
    // needed because wait is not const.
    if (!m_profile.keepDuplicates && isRunning() && QThread::currentThread() != this)
        const_cast<Searcher*>(this)->wait();
    QMutexLocker locker(&m_lock);
    return m_result;
}

Receiver Searcher::searchCurrent(const QString& serial, quint16 port)
{
    search(port);
    // If a search was already running, this joins that one, so the records may come from its port
    // rather than from `port`.
    wait();
    const QList<Receiver> found = deviceList();
    if (found.isEmpty())
        return Receiver();
    // An empty serial skips the matching and takes the first record.
    if (!serial.isEmpty()) {
        for (const Receiver& r : found) {
            if (r.serial == serial)
                return r;
        }
    }
    return found.first();
}

void Searcher::setTargets(const QList<QHostAddress>& targets)
{
    QMutexLocker locker(&m_lock);
    m_targets = targets;
}

void Searcher::run()
{
    Gathered gathered;
    QUdpSocket socket;
    // Radios answer to the request's source port (a search that cannot have 50001
    // falls back to a port below it and is answered there), so any free port serves,
    // and the devices' own port stays with the open links that hold it.
    if (!socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        qWarning() << Q_FUNC_INFO << "Can not open a UDP port for the search:" << socket.errorString();
    } else {
        sendRequest(socket, m_port);
        QElapsedTimer elapsed;
        elapsed.start();
        // Answers are read as they come so that many devices never overflow the
        // socket's buffer; what comes after the window is not read.
        while (!m_abort && gathered.datagrams < maxDatagrams) {
            // Each pass waits at most 50 ms, so the abort flag is checked promptly; for example,
            // at 120 ms elapsed, left is 180 and the wait is 50.
            const qint64 left = windowMs - elapsed.elapsed();
            if (left <= 0)
                break;
            if (socket.waitForReadyRead(int(qMin<qint64>(left, 50))))
                readAnswers(socket, gathered);
        }
        // A last drain takes the datagrams already queued when the loop ended, still bounded by
        // maxDatagrams.
        readAnswers(socket, gathered);
        socket.close();
    }
    QMutexLocker locker(&m_lock);
    // The result is published once, under the lock, replacing whatever the earlier search left.
    m_result = gathered.found;
}

QList<QHostAddress> Searcher::destinations() const
{
    {
        QMutexLocker locker(&m_lock);
        // Explicit targets replace the broadcast addresses entirely.
        if (!m_targets.isEmpty())
            return m_targets;
    }
    QList<QHostAddress> list;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress broadcast = entry.broadcast();
            // Entries without an IPv4 broadcast, such as IPv6 ones, give an address whose protocol
            // is not IPv4, so they drop out here.
            if (broadcast.protocol() == QAbstractSocket::IPv4Protocol && broadcast != QHostAddress(QHostAddress::LocalHost))
                list.append(broadcast);
        }
    }
    return list;
}

void Searcher::sendRequest(QUdpSocket& socket, quint16 port) const
{
    const QByteArray request = SEARCH_REQ::build(m_profile.deviceId);
    // Write results are not checked; a destination whose write fails just gets no request.
    for (const QHostAddress& to : destinations())
        socket.writeDatagram(request, to, port);
}

void Searcher::readAnswers(QUdpSocket& socket, Gathered& gathered) const
{
    while (socket.hasPendingDatagrams() && gathered.datagrams < maxDatagrams) {
        // The count grows before the read, so datagrams that fail to read or parse also use up the
        // maxDatagrams budget.
        ++gathered.datagrams;
        const qint64 size = socket.pendingDatagramSize();
        // The size is clamped to 0..65535, so a negative size gives an empty buffer.
        QByteArray datagram(int(qBound<qint64>(0, size, 65535)), '\0');
        QHostAddress sender;
        const qint64 read = socket.readDatagram(datagram.data(), datagram.size(), &sender);
        if (read < 0)
            continue;
        // Trimming to the bytes actually read keeps parse's size checks on the real datagram
        // length.
        datagram.truncate(int(read));

        Receiver record;
        switch (SEARCH_ANS::parse(datagram, m_profile, &record)) {
        case SEARCH_ANS::Accepted:
            noteOtherSender(gathered, sender, record);
            addRecord(gathered.found, record);
            break;
        case SEARCH_ANS::OtherModel:
            break;
        case SEARCH_ANS::TooShort:
            qWarning() << Q_FUNC_INFO << "Dropped a short search answer from" << sender.toString()
                       << "of" << read << "bytes";
            break;
        case SEARCH_ANS::BadPort:
            qWarning() << Q_FUNC_INFO << "Dropped a search answer from" << sender.toString()
                       << "with an unusable control port";
            break;
        }
    }
}

void Searcher::noteOtherSender(Gathered& gathered, const QHostAddress& sender, const Receiver& record) const
{
    // A dual-stack socket reports the sender as ::ffff:a.b.c.d; both forms compare.
    bool ipv4 = false;
    // This returns when the sender, read as IPv4, matches the address the answer names, or when a
    // mismatch was already logged in this search.
    if (gathered.otherSenderNoted || (sender.toIPv4Address(&ipv4) == record.address.toIPv4Address() && ipv4))
        return;
    gathered.otherSenderNoted = true;
    qWarning() << Q_FUNC_INFO << "A search answer from" << sender.toString() << "names the address"
               << record.address.toString() << "; the device is listed there (noted once per search)";
}

void Searcher::addRecord(QList<Receiver>& found, const Receiver& record) const
{
    // Records past maxRecords are dropped silently, although their datagrams were counted.
    if (found.size() >= maxRecords)
        return;
    // Without keepDuplicates, the first answer for each serial wins and later ones are ignored.
    if (!m_profile.keepDuplicates) {
        for (const Receiver& r : found) {
            if (r.serial == record.serial)
                return;
        }
    }
    found.append(record);
}
