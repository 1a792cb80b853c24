#ifndef TRANSMITBUFFER_H
#define TRANSMITBUFFER_H

#include <QMutex>

#include <memory>

#include "smartbufferevent.h"

// The engine's transmit buffer: a SmartBufferEvent that a DSP channel fills and a
// driver thread drains. The ring itself only tolerates one writer and one reader at a
// time, but a channel also empties it and changes its pre-buffering while the driver
// reads; those resets and every read take the guard, so a reset never meets a read
// half-way. Shared ownership lets an attached channel keep its buffer after the
// engine has let go of it (fewer transmitters, or the engine deleted).
class TransmitBuffer : public SmartBufferEvent, public std::enable_shared_from_this<TransmitBuffer>
{
    Q_OBJECT
public:
    explicit TransmitBuffer(unsigned int size);

    // The guard of a buffer made by the engine; null for any other SmartBufferEvent
    // (QMutexLocker accepts null and then locks nothing).
    static QMutex* guardOf(SmartBufferEvent* buffer);
    // Shared ownership of a buffer made by the engine; empty for any other.
    static std::shared_ptr<SmartBufferEvent> shareOf(SmartBufferEvent* buffer);

    // The consumer's read, under the guard.
    void readGuarded(Complex* destination, unsigned int n);

private:
    QMutex m_guard;
};

#endif // TRANSMITBUFFER_H
