/*
 * Holds the device families that driver plug-ins register and runs the host's device search. A
 * search asks every family to searchAll, then spins a local event loop for SearchTimeMs so that
 * answers delivered as events can arrive. After that it gathers each family's deviceList, dropping
 * repeated serial-and-address pairs. A call that arrives during the wait gets the previous result,
 * kept as QPointers so that records deleted since then drop out. createDriver asks the families in
 * registration order.
 */
#include "devicemanager.h"

#include <QDebug>
#include <QEventLoop>
#include <QTimer>

#include "sdrdeviceabstract.h"
#include "singletonregistry.h"

namespace {
std::atomic<DeviceManager*> g_instance{nullptr};
}

DeviceManager::DeviceManager(QObject* parent) : DeviceManagerAbstract(parent) {}

DeviceManager* DeviceManager::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

void DeviceManager::addDevice(SdrDeviceAbstract* pDevice)
{
    if (!pDevice) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Pointer pDevice is null";
        return;
    }
    // The same family pointer is never stored twice.
    if (m_devices.contains(pDevice)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "pDevice is already exist in list";
        return;
    }
    m_devices.append(pDevice);
}

void DeviceManager::removeDevice(SdrDeviceAbstract* pDevice)
{
    if (!pDevice) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Pointer pDevice is null";
        return;
    }
    if (!m_devices.removeOne(pDevice))
        qWarning() << Q_FUNC_INFO << __LINE__ << "pDevice is not exist in list";
}

SdrDriverAbstract* DeviceManager::createDriver(SdrDeviceInfoAbstract* info)
{
    if (!info)
        return nullptr;
    for (SdrDeviceAbstract* device : m_devices) {
        // The first family whose check accepts the info creates the driver.
        if (device->check(info))
            return device->create(info);
    }
    return nullptr;
}

QList<SdrDeviceInfoAbstract*> DeviceManager::lastResult() const
{
    QList<SdrDeviceInfoAbstract*> records;
    for (const QPointer<SdrDeviceInfoAbstract>& record : m_lastFound) {
        if (record)
            records.append(record);
    }
    return records;
}

QList<SdrDeviceInfoAbstract*> DeviceManager::devices()
{
    if (m_busy) {
        // Only an event handled during the running search's wait can get here; that
        // search resumes only after this call returns, so waiting for it would never end.
        qDebug() << Q_FUNC_INFO << __LINE__ << "Search is running, the last result is returned";
        return lastResult();
    }
    // Set before the event loop runs, so a call reached from inside that loop sees it and returns
    // early.
    m_busy = true;
    m_found.clear();

    // A copy is iterated in case a family's searchAll changes the registration list.
    for (SdrDeviceAbstract* device : QList<SdrDeviceAbstract*>(m_devices))
        device->searchAll();

    // Families answer from their own search threads through the event loop.
    QEventLoop loop;
    // The timer is parented to the loop and only ends it, so a search always lasts the full 500
    // ms, even when every family answers sooner.
    QTimer::singleShot(SearchTimeMs, &loop, &QEventLoop::quit);
    loop.exec();

    // Families unregistered during the wait are no longer asked.
    for (SdrDeviceAbstract* device : QList<SdrDeviceAbstract*>(m_devices)) {
        for (SdrDeviceInfoAbstract* record : device->deviceList()) {
            if (!record)
                continue;
            bool known = false;
            for (SdrDeviceInfoAbstract* found : qAsConst(m_found)) {
                // Only an equal serial together with an equal address counts as a repeat; the same
                // serial seen at two addresses gives two records.
                if (found->serial() == record->serial() && found->address() == record->address()) {
                    known = true;
                    break;
                }
            }
            if (!known)
                m_found.append(record);
        }
    }

    // Records that their family deletes later become null here, and lastResult skips them.
    m_lastFound.clear();
    for (SdrDeviceInfoAbstract* record : qAsConst(m_found))
        m_lastFound.append(record);
    m_busy = false;
    // Returns a copy of the list; callers' copies are not changed by the clear that starts the
    // next search.
    return m_found;
}
