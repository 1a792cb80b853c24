#include "control.h"

#include <QDebug>
#include <QEventLoop>
#include <QTimer>
#include <unistd.h>

#include "bridge.h"
#include "devicemanagerabstract.h"
#include "singletonregistry.h"

namespace {
std::atomic<Control*> g_instance{nullptr};
}

Control* Control::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

void Control::setStart()
{
    const QList<SdrDeviceInfoAbstract*> records = Bridge::instance()->deviceManager()->devices();
    qDebug() << Q_FUNC_INFO << __LINE__ << "Devices found:" << records.size();
    m_started = true;
    m_searchClock.start();
}

bool Control::setStop()
{
    // An admission or another stop may be running its nested event loops.
    while (m_busy) {
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    m_busy = true;
    m_started = false;
    m_busy = false;
    return true;
}

void Control::addClient(qintptr socketDescriptor)
{
    if (m_busy) {
        refuse(socketDescriptor);
        return;
    }
    m_busy = true;
    // Client connections are not served yet: the peer is told at once by the close.
    refuse(socketDescriptor);
    m_busy = false;
}

void Control::refuse(qintptr socketDescriptor)
{
    qDebug() << Q_FUNC_INFO << __LINE__ << "Connection not served, closed:" << socketDescriptor;
    ::close(static_cast<int>(socketDescriptor));
}

QString Control::devicesList(SdrHardwareAbstract::AccessType type) const
{
    Q_UNUSED(type)
    QMutexLocker lock(&m_lock);
    return m_devicesList;
}

QList<SdrHardwareAbstract*> Control::sdrHardware()
{
    QMutexLocker lock(&m_lock);
    return m_registry;
}
