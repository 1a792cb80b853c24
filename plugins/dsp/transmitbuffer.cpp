#include "transmitbuffer.h"

TransmitBuffer::TransmitBuffer(unsigned int size) : SmartBufferEvent(size) {}

QMutex* TransmitBuffer::guardOf(SmartBufferEvent* buffer)
{
    TransmitBuffer* own = qobject_cast<TransmitBuffer*>(buffer);
    return own ? &own->m_guard : nullptr;
}

std::shared_ptr<SmartBufferEvent> TransmitBuffer::shareOf(SmartBufferEvent* buffer)
{
    TransmitBuffer* own = qobject_cast<TransmitBuffer*>(buffer);
    if (!own)
        return {};
    // Empty when the buffer is not held by a shared pointer (nothing to share).
    return own->weak_from_this().lock();
}

void TransmitBuffer::readGuarded(Complex* destination, unsigned int n)
{
    QMutexLocker lock(&m_guard);
    read(destination, n);
}
