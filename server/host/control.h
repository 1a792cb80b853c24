#ifndef CONTROL_H
#define CONTROL_H

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "controlabstract.h"

class ClientStorage;
class SdrDeviceInfoAbstract;

// The device registry: one binding per device found, the cached device-list text that
// clients receive, and the gate through which accepted connections reach the client
// worker pool. Runs in the main thread; worker threads only copy the list and the text.
//
// Device searches run nested event loops. A stop never waits for a search: it stops at
// once, and a search that returns afterwards finds the service changed and leaves the
// registry alone. A connection that arrives while a search runs waits in a bounded
// queue and is admitted, in arrival order, when the search ends; beyond the bound, or
// while the service is stopped, it is closed at once.
class Control : public ControlAbstract
{
    Q_OBJECT
public:
    static Control* instance();
    ~Control() override;

    void addClient(qintptr socketDescriptor) override;
    void setStart() override;
    bool setStop() override;
    QString devicesList(SdrHardwareAbstract::AccessType type) const override;
    QList<SdrHardwareAbstract*> sdrHardware() override;

    bool isStarted() const { return m_storage != nullptr; }
    ClientStorage* clientStorage() const { return m_storage; }
    // Worker threads a new pool may open; negative: the machine's hardware threads.
    void setHardwareThreads(int count) { m_hardwareThreads = count; }
    // Connections that may wait for a running search.
    static constexpr int WaitingLimit = 256;
    int waitingCount() const { return m_waiting.size(); }

private slots:
    void rescanDevice();
    void onDisconnected();

private:
    friend class SingletonRegistry;
    Control();

    void appendDevice(SdrDeviceInfoAbstract* record);
    // Hands the waiting connections to the pool once no search runs.
    void admitWaiting();
    void refuseWaiting();
    void rebuildDevicesList();
    QList<SdrHardwareAbstract*> registry() const;
    bool take(SdrHardwareAbstract* binding);
    QList<SdrHardwareAbstract*> takeAll();
    // Bindings go only once no worker thread can still hold them; at once when nothing
    // of theirs can be further up the call stack, otherwise deferred.
    void dispose(const QList<SdrHardwareAbstract*>& bindings, bool now);
    void disposePending(bool now);

    ClientStorage* m_storage = nullptr;

    // Client worker threads read these while the main thread replaces them.
    mutable QMutex m_lock;
    QList<SdrHardwareAbstract*> m_registry;
    QString m_devicesList;

    QElapsedTimer m_searchClock;
    // Admissions and starts in progress (their searches may nest).
    int m_busy = 0;
    // Changes with every start and stop: a search that returns into another
    // generation is out of date.
    quint64 m_generation = 0;
    int m_hardwareThreads = -1;
    QList<qintptr> m_waiting;

    QList<QPointer<SdrHardwareAbstract>> m_disposals;
    QTimer m_disposeTimer;
};

#endif // CONTROL_H
