/*
 * A recursive mutex plus a depth count and an owner thread id. The owner is recorded only when
 * tryLock gets the first hold and cleared only when unlock drops the last one, so isHeldHere can
 * compare it with the calling thread without locking. lock is tryLock polled once a millisecond.
 */
#include "drivergate.h"

#include <QThread>
#include <chrono>
#include <thread>

bool DriverGate::tryLock()
{
    if (!m_mutex.try_lock())
        return false;
    // Only the outermost hold records the owner; nested holds just count.
    if (m_depth++ == 0)
        m_owner.store(QThread::currentThreadId());
    return true;
}

bool DriverGate::lock()
{
    // The main thread holds the gate only for single driver calls: a short poll.
    while (!tryLock()) {
        QThread* thread = QThread::currentThread();
        if (thread && thread->isInterruptionRequested())
            return false;
        // Between attempts the thread sleeps for 1 ms and checks for an interruption request on
        // each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void DriverGate::unlock()
{
    if (--m_depth == 0)
        m_owner.store(nullptr);
    m_mutex.unlock();
}

bool DriverGate::isHeldHere() const
{
    return m_owner.load() == QThread::currentThreadId();
}
