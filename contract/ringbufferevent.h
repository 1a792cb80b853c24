#ifndef RINGBUFFEREVENT_H
#define RINGBUFFEREVENT_H

#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QVector>
#include <algorithm>
#include <atomic>

#include "smartbufferevent.h"

// Single-producer single-consumer ring whose consumer may sleep while it is empty.
// A write into an empty ring releases one semaphore token; the read that empties the
// ring takes it back, so the semaphore holds at most one token in steady use. Taking
// it back never waits: a consumer that woke in waitForData already holds it, and a
// wait there would only delay every wake-up by the time limit.
template <typename T>
class RingBufferEvent
{
public:
    explicit RingBufferEvent(unsigned int size)
        : m_capacity(SmartBufferEvent::roundCapacity(size)),
          m_mask(m_capacity - 1u),
          m_free(m_capacity),
          m_dataReady(1),
          m_storage(static_cast<int>(m_capacity))
    {
        m_dataReady.acquire();
    }

    ~RingBufferEvent()
    {
        // A consumer still waiting wakes up before the storage goes.
        m_dataReady.release();
    }

    RingBufferEvent(const RingBufferEvent&) = delete;
    RingBufferEvent& operator=(const RingBufferEvent&) = delete;

    bool write(const T* items, unsigned int n)
    {
        if (n == 0 || n > m_free.load())
            return false;
        m_free -= n;
        {
            QMutexLocker lock(&m_copyLock);
            const quint32 start = m_writeIndex & m_mask;
            const quint32 first = std::min(n, m_mask + 1u - start);
            std::copy(items, items + first, m_storage.data() + start);
            std::copy(items + first, items + n, m_storage.data());
            m_writeIndex += n;
        }
        const quint32 fill = (m_fill += n);
        if (m_lastFill.exchange(fill) == 0)
            m_dataReady.release();
        return true;
    }

    bool read(T* destination, unsigned int n)
    {
        if (n == 0 || n > m_fill.load())
            return false;
        if ((m_fill -= n) == 0) {
            m_lastFill.store(0);
            m_dataReady.tryAcquire(1);
        }
        {
            QMutexLocker lock(&m_copyLock);
            const quint32 start = m_readIndex & m_mask;
            const quint32 first = std::min(n, m_mask + 1u - start);
            const T* storage = m_storage.constData();
            std::copy(storage + start, storage + start + first, destination);
            std::copy(storage, storage + (n - first), destination + first);
            m_readIndex += n;
        }
        m_free += n;
        return true;
    }

    void clear()
    {
        m_fill.store(0);
        m_free.store(0);
        m_lastFill.store(0);
        m_dataReady.tryAcquire(1);
        m_readIndex = 0;
        m_writeIndex = 0;
        m_free.store(m_capacity);
    }

    void resize(unsigned int size)
    {
        if (size == m_capacity)
            return;
        m_fill.store(0);
        m_free.store(0);
        {
            QMutexLocker lock(&m_copyLock);
            m_storage.resize(static_cast<int>(SmartBufferEvent::roundCapacity(size)));
            // A smaller ring gives its memory back; QVector keeps it otherwise.
            m_storage.squeeze();
        }
        m_lastFill.store(0);
        m_dataReady.tryAcquire(1);
        m_readIndex = 0;
        m_writeIndex = 0;
        m_capacity = static_cast<quint32>(m_storage.size());
        m_mask = m_capacity - 1u;
        m_free.store(m_capacity);
    }

    unsigned int readCount() const { return m_fill.load(); }
    unsigned int writeCount() const { return m_free.load(); }
    unsigned int lastFill() const { return m_lastFill.load(); }
    unsigned int size() const { return m_capacity; }

    bool waitForData(int milliseconds) { return m_dataReady.tryAcquire(1, milliseconds); }

private:
    quint32 m_capacity;
    quint32 m_readIndex = 0;
    quint32 m_writeIndex = 0;
    quint32 m_mask;
    std::atomic<quint32> m_fill{0};
    std::atomic<quint32> m_free;
    std::atomic<quint32> m_lastFill{0};
    QSemaphore m_dataReady;
    QVector<T> m_storage;
    QMutex m_copyLock;
};

#endif // RINGBUFFEREVENT_H
