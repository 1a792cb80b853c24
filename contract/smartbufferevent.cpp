/*
 * Implements the pre-buffered sample ring. Each side owns its own index, and the producer and
 * consumer meet only through the atomic fill and free counters. A write that lifts the fill above
 * the threshold ends buffering; a read that empties the ring or finds too little starts it again.
 * A power-of-two capacity lets any free-running index, masked with capacity - 1, address the
 * storage.
 */
#include "smartbufferevent.h"

#include <algorithm>
#include <cstring>

namespace {

void copyIn(Complex* storage, quint32 mask, quint32 index, const Complex* items, quint32 n)
{
    const quint32 start = index & mask;
    // A block may cross the end of storage. With capacity 8, index 6 and n 4, the first 2 items go
    // to slots 6-7 and the other 2 to slots 0-1.
    const quint32 first = std::min(n, mask + 1 - start);
    std::memcpy(storage + start, items, first * sizeof(Complex));
    std::memcpy(storage, items + first, (n - first) * sizeof(Complex));
}

void copyOut(const Complex* storage, quint32 mask, quint32 index, Complex* destination, quint32 n)
{
    const quint32 start = index & mask;
    const quint32 first = std::min(n, mask + 1 - start);
    std::memcpy(destination, storage + start, first * sizeof(Complex));
    std::memcpy(destination + first, storage, (n - first) * sizeof(Complex));
}

} // namespace

// Smears the highest set bit of size - 1 into every lower bit, then adds one. Size 5 gives 4, then
// 7, then 8; size 8 gives 7, then 8, so exact powers of two stay as they are.
quint32 SmartBufferEvent::roundCapacity(unsigned int size)
{
    qint32 p = static_cast<qint32>(size - 1u);
    p |= p >> 1;
    p |= p >> 2;
    p |= p >> 4;
    p |= p >> 8;
    p |= p >> 16;
    return static_cast<quint32>(p) + 1u;
}

SmartBufferEvent::SmartBufferEvent(unsigned int size, QObject* parent)
    : QObject(parent),
      m_capacity(roundCapacity(size)),
      m_mask(m_capacity - 1u),
      m_free(m_capacity),
      m_storage(static_cast<int>(m_capacity))
{
}

void SmartBufferEvent::write(Complex* items, unsigned int n)
{
    // A block that does not fit is dropped whole; there is no partial write.
    if (n == 0 || n > m_free.load())
        return;
    m_free -= n;
    copyIn(m_storage.data(), m_mask, m_writeIndex, items, n);
    m_writeIndex += n;
    // Fill grows only after the copy, so the consumer never sees items still being written.
    const quint32 fill = (m_fill += n);
    // The test is strictly above: with threshold 1024, buffering ends when the fill reaches 1025.
    if (m_buffering.load() && fill > m_threshold)
        m_buffering.store(false);
}

void SmartBufferEvent::read(Complex* destination, unsigned int n)
{
    if (n == 0)
        return;
    // While buffering, nothing is consumed: the reader gets zeros while the ring keeps filling.
    if (m_buffering.load()) {
        std::memset(static_cast<void*>(destination), 0, n * sizeof(Complex));
        return;
    }
    // An underrun drops everything stored and restarts buffering instead of returning a partial
    // block.
    if (n > m_fill.load()) {
        discardVisible();
        std::memset(static_cast<void*>(destination), 0, n * sizeof(Complex));
        return;
    }
    if ((m_fill -= n) == 0)
        m_buffering.store(true);
    copyOut(m_storage.constData(), m_mask, m_readIndex, destination, n);
    m_readIndex += n;
    m_free += n;
}

// An underrun empties the ring from the consumer's side only: a block the producer is
// writing at this moment is not yet counted in fill and survives intact, so the
// counters stay consistent without stopping the producer.
void SmartBufferEvent::discardVisible()
{
    const quint32 visible = m_fill.load();
    m_fill -= visible;
    m_readIndex += visible;
    m_free += visible;
    m_buffering.store(true);
}

unsigned int SmartBufferEvent::readCount() const
{
    return m_buffering.load() ? 0u : m_fill.load();
}

unsigned int SmartBufferEvent::writeCount() const
{
    return m_free.load();
}

unsigned int SmartBufferEvent::size() const
{
    return m_capacity;
}

unsigned int SmartBufferEvent::threshold() const
{
    return m_threshold;
}

unsigned int SmartBufferEvent::hysteresis() const
{
    return m_hysteresis;
}

bool SmartBufferEvent::isBuffering() const
{
    return m_buffering.load();
}

void SmartBufferEvent::setThreshold(unsigned int t)
{
    // Keeps the gap between hysteresis and threshold. With threshold 0 and hysteresis 1,
    // setThreshold(1000) gives 1000 and 1001, both clamped to the capacity.
    const quint16 distance = static_cast<quint16>(m_hysteresis - m_threshold);
    m_threshold = std::min<quint32>(t, m_capacity);
    m_hysteresis = std::min<quint32>(m_threshold + distance, m_capacity);
    // Unlike write, a fill equal to the threshold already ends buffering here.
    m_buffering.store(m_threshold > m_fill.load());
}

void SmartBufferEvent::setHysteresis(unsigned int h)
{
    m_hysteresis = std::min<quint32>(m_threshold + h, m_capacity);
}

void SmartBufferEvent::clear()
{
    m_fill.store(0);
    m_free.store(0);
    m_readIndex = 0;
    m_writeIndex = 0;
    m_free.store(m_capacity);
    m_buffering.store(true);
}

void SmartBufferEvent::resize(unsigned int size)
{
    // Compares the unrounded size, so resize(5000) on an 8192 ring keeps 8192 but still empties
    // it.
    if (size == m_capacity)
        return;
    m_fill.store(0);
    m_free.store(0);
    m_storage.resize(static_cast<int>(roundCapacity(size)));
    m_readIndex = 0;
    m_writeIndex = 0;
    m_capacity = static_cast<quint32>(m_storage.size());
    m_mask = m_capacity - 1u;
    m_free.store(m_capacity);
    m_buffering.store(true);
}
