#ifndef RINGBUFFER_H
#define RINGBUFFER_H

#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <vector>

// Lock-free single-producer single-consumer ring without a wait object. The
// capacity is rounded up to a power of two so indices can run free past 2^32.
template <typename T>
class RingBuffer
{
public:
    explicit RingBuffer(unsigned int size)
        : m_capacity(roundUp(size)), m_mask(m_capacity - 1u), m_free(m_capacity), m_storage(m_capacity)
    {
    }

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    bool write(T* items, unsigned int n)
    {
        if (n > m_free.load())
            return false;
        m_free -= n;
        const quint32 start = m_writeIndex & m_mask;
        const quint32 first = std::min(n, m_capacity - start);
        std::copy(items, items + first, m_storage.data() + start);
        std::copy(items + first, items + n, m_storage.data());
        m_writeIndex += n;
        m_fill += n;
        return true;
    }

    bool read(T* destination, unsigned int n)
    {
        if (n > m_fill.load())
            return false;
        m_fill -= n;
        const quint32 start = m_readIndex & m_mask;
        const quint32 first = std::min(n, m_capacity - start);
        const T* storage = m_storage.data();
        std::copy(storage + start, storage + start + first, destination);
        std::copy(storage, storage + (n - first), destination + first);
        m_readIndex += n;
        m_free += n;
        return true;
    }

    // Set-up reset, for a moment when neither side is active.
    void clear()
    {
        m_fill.store(0);
        m_free.store(0);
        m_readIndex = 0;
        m_writeIndex = 0;
        m_free.store(m_capacity);
    }

    // Empties the ring from the consumer's side while the producer may be writing:
    // only what the consumer can see is dropped, so the counters stay consistent.
    void discard()
    {
        const quint32 visible = m_fill.load();
        m_fill -= visible;
        m_readIndex += visible;
        m_free += visible;
    }

    unsigned int readCount() const { return m_fill.load(); }
    unsigned int writeCount() const { return m_free.load(); }
    unsigned int size() const { return m_capacity; }

private:
    static quint32 roundUp(unsigned int size)
    {
        quint32 capacity = 1;
        while (capacity < size && capacity != 0x80000000u)
            capacity <<= 1;
        return capacity;
    }

    quint32 m_capacity;
    quint32 m_readIndex = 0;
    quint32 m_writeIndex = 0;
    quint32 m_mask;
    std::atomic<quint32> m_fill{0};
    std::atomic<quint32> m_free;
    std::vector<T> m_storage;
};

#endif // RINGBUFFER_H
