#include "clientcontainer.h"

#include <QDebug>
#include <QTimer>
#include <sys/prctl.h>

#include "clientcontainerworker.h"

ClientContainer::ClientContainer(BridgeAbstract& bridge, QObject* parent) : QThread(parent), m_bridge(bridge)
{
    start(QThread::InheritPriority);
    // A descriptor handed over before the worker is connected would reach nobody.
    m_ready.acquire();
}

ClientContainer::~ClientContainer()
{
    if (isRunning()) {
        // Keeps this wait short: a worker waiting for a device's driver gives up, and
        // quitting also ends the nested event loop of a driver start running here.
        requestInterruption();
        quit();
        wait();
    }
}

void ClientContainer::addClient(qintptr socketDescriptor)
{
    emit newClient(socketDescriptor);
}

void ClientContainer::setBroadcastMessage(const QString& message)
{
    emit newBroadcastMessage(message);
}

void ClientContainer::run()
{
    qDebug() << Q_FUNC_INFO << __LINE__;
    auto worker = new ClientContainerWorker(m_bridge, m_clientCount);
    connect(this, &ClientContainer::newClient, worker, &ClientContainerWorker::onNewClient, Qt::QueuedConnection);
    connect(this, &ClientContainer::newBroadcastMessage, worker, &ClientContainerWorker::onBroadcastMessage,
        Qt::QueuedConnection);
    m_worker = worker;
    qDebug() << Q_FUNC_INFO << __LINE__;

    // The kernel may otherwise let each 1 ms wake-up slip by up to 50 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &ClientContainer::process, Qt::DirectConnection);
    // The tick runs while there is work for it: started clients to run or closed ones
    // to delete.
    connect(worker, &ClientContainerWorker::workChanged, &timer, [this, worker, &timer] {
        const bool needed = worker->activeCount() > 0 || worker->closedCount() > 0;
        if (needed && !timer.isActive())
            timer.start(1);
        else if (!needed && timer.isActive())
            timer.stop();
        m_ticking.store(needed);
    }, Qt::DirectConnection);
    qDebug() << Q_FUNC_INFO << __LINE__;

    m_ready.release();
    exec();

    qDebug() << Q_FUNC_INFO << __LINE__;
    timer.stop();
    m_ticking.store(false);
    qDebug() << Q_FUNC_INFO << __LINE__;
    delete worker;
    qDebug() << Q_FUNC_INFO << __LINE__;
    m_worker = nullptr;
    qDebug() << Q_FUNC_INFO << __LINE__;
}

void ClientContainer::process()
{
    if (!m_worker)
        return;
    if (m_worker->closedCount() > 0)
        qDebug() << Q_FUNC_INFO << "thread:" << QThread::currentThreadId();
    m_worker->process();
}
