/*
 * Spreads accepted socket descriptors over a pool of ClientContainer threads and tells them once a
 * second how many clients are started. addClient grows the pool by one container per connection up
 * to the hardware thread count, then hands each connection to the least loaded container or
 * refuses it. The one-second timer sums each container's atomic count from this thread and queues
 * the message to every container's worker.
 */
#include "clientstorage.h"

#include <QDebug>
#include <thread>
#include <unistd.h>

#include "bridgeabstract.h"
#include "clientcontainer.h"
#include "connectionlimiter.h"
#include "guimanagerabstract.h"

ClientStorage::ClientStorage(BridgeAbstract& bridge, QObject* parent, int hardwareThreads)
    : QObject(parent),
      m_bridge(bridge),
      m_hardwareThreads(hardwareThreads >= 0 ? hardwareThreads : static_cast<int>(std::thread::hardware_concurrency()))
{
    // The first container exists from construction, so addClient has one to compare against.
    m_pool.append(new ClientContainer(m_bridge, this));
    connect(&m_countTimer, &QTimer::timeout, this, &ClientStorage::onClientCount);
    m_countTimer.start(1000);
}

ClientStorage::~ClientStorage()
{
    m_countTimer.stop();
    // Keeps a late timeout from reaching onClientCount while containers are being deleted.
    disconnect(&m_countTimer, nullptr, this, nullptr);
    // One after the other: each container detaches and deletes its clients.
    while (!m_pool.isEmpty())
        delete m_pool.takeFirst();
}

void ClientStorage::refuse(qintptr socketDescriptor)
{
    qDebug() << Q_FUNC_INFO << __LINE__ << "Connection not served, closed:" << socketDescriptor;
    ConnectionLimiter::instance().drop(socketDescriptor);
    ::close(static_cast<int>(socketDescriptor));
}

void ClientStorage::addClient(qintptr socketDescriptor)
{
    const int n = m_hardwareThreads;
    qDebug() << Q_FUNC_INFO << n;
    // With n = 4, the pool starts at 1, and the first three connections create containers 2, 3 and
    // 4 and go to them; the fourth is the first to go to the least loaded one. With n of 0 or 1,
    // every connection is placed by count.
    if (m_pool.size() < n) {
        auto container = new ClientContainer(m_bridge, this);
        m_pool.append(container);
        container->addClient(socketDescriptor);
        return;
    }
    ClientContainer* best = m_pool.first();
    int bestCount = best->clientCount();
    // Only a strictly smaller count replaces best, so ties keep the earliest container. The counts
    // are of started clients only, so connected clients that have not started add no load here.
    for (ClientContainer* container : qAsConst(m_pool)) {
        const int count = container->clientCount();
        if (count < bestCount) {
            best = container;
            bestCount = count;
        }
    }
    GuiManagerAbstract* guis = m_bridge.guiManager();
    // Without a GUI manager, each container takes up to 4 started clients.
    const int limit = guis ? guis->threadNum() : 4;
    if (bestCount < limit)
        best->addClient(socketDescriptor);
    else
        refuse(socketDescriptor);
}

void ClientStorage::onClientCount()
{
    quint32 total = 0;
    for (ClientContainer* container : qAsConst(m_pool))
        total += static_cast<quint32>(container->clientCount());
    m_total = total;
    const QString message = QStringLiteral("clientCount:%1;").arg(total);
    for (ClientContainer* container : qAsConst(m_pool))
        container->setBroadcastMessage(message);
}
