#ifndef CONTROL_H
#define CONTROL_H

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>

#include "controlabstract.h"

class SdrDeviceInfoAbstract;

// The device registry and the gate through which accepted connections enter the
// client side. For now it runs the device search when the service starts and turns
// connections away; device bindings and client workers join it later.
class Control : public ControlAbstract
{
    Q_OBJECT
public:
    static Control* instance();

    void addClient(qintptr socketDescriptor) override;
    void setStart() override;
    bool setStop() override;
    QString devicesList(SdrHardwareAbstract::AccessType type) const override;
    QList<SdrHardwareAbstract*> sdrHardware() override;

    bool isStarted() const { return m_started; }

private:
    friend class SingletonRegistry;
    Control() = default;

    void refuse(qintptr socketDescriptor);

    // Client worker threads read these while the main thread replaces them.
    mutable QMutex m_lock;
    QList<SdrHardwareAbstract*> m_registry;
    QString m_devicesList;

    QElapsedTimer m_searchClock;
    bool m_started = false;
    bool m_busy = false;
};

#endif // CONTROL_H
