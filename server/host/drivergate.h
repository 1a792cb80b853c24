#ifndef DRIVERGATE_H
#define DRIVERGATE_H

#include <QtGlobal>
#include <qnamespace.h>
#include <atomic>
#include <mutex>

// Who may call one device's driver right now. A client worker thread holds it across
// the driver's stop and start (a network device's start waits seconds for answers);
// the main thread only ever tries it and, when a worker holds it, leaves its work for
// the moment the worker lets go. Recursive: a driver's nested event loop may bring its
// holder back in.
class DriverGate
{
public:
    // Never waits.
    bool tryLock();
    // Waits while another thread holds the gate; gives up (false) as soon as the
    // calling thread is asked to end, so that ending a worker never hangs on it.
    bool lock();
    void unlock();
    // Whether the calling thread holds the gate (further up its stack).
    bool isHeldHere() const;

private:
    std::recursive_mutex m_mutex;
    std::atomic<Qt::HANDLE> m_owner{nullptr};
    int m_depth = 0; // touched only by the holder
};

#endif // DRIVERGATE_H
