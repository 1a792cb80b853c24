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
    m_abort = true;
    wait();
}

void Searcher::search(quint16 port)
{
    if (isRunning())
        return;
    m_port = port;
    {
        QMutexLocker locker(&m_lock);
        m_result.clear();
    }
    start(QThread::InheritPriority);
}

QList<Receiver> Searcher::deviceList() const
{
    if (!m_profile.keepDuplicates && isRunning() && QThread::currentThread() != this)
        const_cast<Searcher*>(this)->wait();
    QMutexLocker locker(&m_lock);
    return m_result;
}

Receiver Searcher::searchCurrent(const QString& serial, quint16 port)
{
    search(port);
    wait();
    const QList<Receiver> found = deviceList();
    if (found.isEmpty())
        return Receiver();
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
    QList<Receiver> found;
    QUdpSocket socket;
    if (!socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        qWarning() << Q_FUNC_INFO << "Can not open a UDP port for the search:" << socket.errorString();
    } else {
        sendRequest(socket, m_port);
        QElapsedTimer elapsed;
        elapsed.start();
        int datagrams = 0;
        // Answers are read as they come so that many devices never overflow the
        // socket's buffer; what comes after the window is not read.
        while (!m_abort && datagrams < maxDatagrams) {
            const qint64 left = windowMs - elapsed.elapsed();
            if (left <= 0)
                break;
            if (socket.waitForReadyRead(int(qMin<qint64>(left, 50))))
                readAnswers(socket, found, datagrams);
        }
        readAnswers(socket, found, datagrams);
        socket.close();
    }
    QMutexLocker locker(&m_lock);
    m_result = found;
}

QList<QHostAddress> Searcher::destinations() const
{
    {
        QMutexLocker locker(&m_lock);
        if (!m_targets.isEmpty())
            return m_targets;
    }
    QList<QHostAddress> list;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress broadcast = entry.broadcast();
            if (broadcast.protocol() == QAbstractSocket::IPv4Protocol && broadcast != QHostAddress(QHostAddress::LocalHost))
                list.append(broadcast);
        }
    }
    return list;
}

void Searcher::sendRequest(QUdpSocket& socket, quint16 port) const
{
    const QByteArray request = SEARCH_REQ::build(m_profile.deviceId);
    for (const QHostAddress& to : destinations())
        socket.writeDatagram(request, to, port);
}

void Searcher::readAnswers(QUdpSocket& socket, QList<Receiver>& found, int& datagrams) const
{
    while (socket.hasPendingDatagrams() && datagrams < maxDatagrams) {
        ++datagrams;
        const qint64 size = socket.pendingDatagramSize();
        QByteArray datagram(int(qBound<qint64>(0, size, 65535)), '\0');
        QHostAddress sender;
        const qint64 read = socket.readDatagram(datagram.data(), datagram.size(), &sender);
        if (read < 0)
            continue;
        datagram.truncate(int(read));

        Receiver record;
        switch (SEARCH_ANS::parse(datagram, sender, m_profile, &record)) {
        case SEARCH_ANS::Accepted:
            addRecord(found, record);
            break;
        case SEARCH_ANS::OtherModel:
            break;
        case SEARCH_ANS::TooShort:
            qWarning() << Q_FUNC_INFO << "Dropped a short search answer from" << sender.toString()
                       << "of" << read << "bytes";
            break;
        case SEARCH_ANS::AddressForged:
            qWarning() << Q_FUNC_INFO << "Dropped a search answer from" << sender.toString()
                       << "that names another address";
            break;
        case SEARCH_ANS::BadPort:
            qWarning() << Q_FUNC_INFO << "Dropped a search answer from" << sender.toString()
                       << "with an unusable control port";
            break;
        }
    }
}

void Searcher::addRecord(QList<Receiver>& found, const Receiver& record) const
{
    if (found.size() >= maxRecords)
        return;
    if (!m_profile.keepDuplicates) {
        for (const Receiver& r : found) {
            if (r.serial == record.serial)
                return;
        }
    }
    found.append(record);
}
