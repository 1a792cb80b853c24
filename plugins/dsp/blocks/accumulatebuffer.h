#ifndef ACCUMULATEBUFFER_H
#define ACCUMULATEBUFFER_H

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <vector>

// A ring that always holds the newest samples written: writes never fail for lack of
// room, they overwrite the oldest. Reading n samples gives the stored samples in time
// order starting at the write index (the oldest), n at most the capacity. Every
// access is under the ring's own mutex.
template <typename T>
class AccumulateBuffer
{
public:
    static constexpr int MinSize = 64;

    explicit AccumulateBuffer(int n = MinSize) { setSize(n); }

    // Capacity 64 for n <= 64, else n rounded up to a power of two. The data is
    // replaced only when the capacity changes, and zeroed in every case.
    void setSize(int n)
    {
        QMutexLocker lock(&m_mutex);
        int capacity = MinSize;
        while (capacity < n && capacity < (1 << 30))
            capacity <<= 1;
        if (capacity != m_size) {
            m_data.assign(size_t(capacity), T{});
            m_size = capacity;
            m_mask = capacity - 1;
        } else {
            std::fill(m_data.begin(), m_data.end(), T{});
        }
        m_writeIndex = 0;
    }

    // All samples zero, write index 0.
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        std::fill(m_data.begin(), m_data.end(), T{});
        m_writeIndex = 0;
    }

    // Gives the data back: capacity 0 until the next setSize, so that every write and
    // read is refused as too long meanwhile.
    void release()
    {
        QMutexLocker lock(&m_mutex);
        std::vector<T>().swap(m_data);
        m_size = 0;
        m_mask = 0;
        m_writeIndex = 0;
    }

    // Bytes of sample storage held.
    size_t bytes() const
    {
        QMutexLocker lock(&m_mutex);
        return m_data.capacity() * sizeof(T);
    }

    int size() const
    {
        QMutexLocker lock(&m_mutex);
        return m_size;
    }

    void write(T* samples, int n)
    {
        QMutexLocker lock(&m_mutex);
        if (n > m_size) {
            qWarning() << Q_FUNC_INFO << __LINE__ << "Input buffer is more than allowed.";
            return;
        }
        if (!samples || n <= 0)
            return;
        const int first = qMin(n, m_size - m_writeIndex);
        std::copy(samples, samples + first, m_data.begin() + m_writeIndex);
        std::copy(samples + first, samples + n, m_data.begin());
        m_writeIndex = (m_writeIndex + n) & m_mask;
    }

    void read(T* destination, int n)
    {
        QMutexLocker lock(&m_mutex);
        if (n > m_size) {
            qWarning() << Q_FUNC_INFO << __LINE__ << "Input buffer is more than allowed.";
            return;
        }
        if (!destination || n <= 0)
            return;
        const int first = qMin(n, m_size - m_writeIndex);
        std::copy(m_data.begin() + m_writeIndex, m_data.begin() + m_writeIndex + first, destination);
        std::copy(m_data.begin(), m_data.begin() + (n - first), destination + first);
    }

private:
    mutable QMutex m_mutex;
    std::vector<T> m_data;
    int m_size = 0;
    int m_mask = 0;
    int m_writeIndex = 0;
};

#endif // ACCUMULATEBUFFER_H
