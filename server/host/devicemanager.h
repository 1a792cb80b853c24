#ifndef DEVICEMANAGER_H
#define DEVICEMANAGER_H

#include <QList>
#include <QPointer>

#include "devicemanagerabstract.h"
#include "sdrdeviceinfoabstract.h"

// Registry of the driver plug-ins' device families and the host's device search.
class DeviceManager : public DeviceManagerAbstract
{
    Q_OBJECT
public:
    static DeviceManager* instance();

    // How long a search waits for the families' answers.
    static constexpr int SearchTimeMs = 500;

    // Tests make registries of their own; the program uses instance().
    explicit DeviceManager(QObject* parent = nullptr);

    void addDevice(SdrDeviceAbstract* pDevice) override;
    void removeDevice(SdrDeviceAbstract* pDevice) override;
    SdrDriverAbstract* createDriver(SdrDeviceInfoAbstract* info) override;
    QList<SdrDeviceInfoAbstract*> devices() override;

    bool isBusy() const { return m_busy; }

private:
    QList<SdrDeviceInfoAbstract*> lastResult() const;

    QList<SdrDeviceAbstract*> m_devices;
    QList<SdrDeviceInfoAbstract*> m_found;
    // What the last finished search found; records their family has deleted since drop out.
    QList<QPointer<SdrDeviceInfoAbstract>> m_lastFound;
    bool m_busy = false;
};

#endif // DEVICEMANAGER_H
