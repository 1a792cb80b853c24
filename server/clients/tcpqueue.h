#ifndef TCPQUEUE_H
#define TCPQUEUE_H

#include <QtGlobal>

// What the system holds for one TCP connection on its way out. The descriptor is
// asked for each time: once a socket has closed it, the number may already belong
// to another connection, which then reads as its own (or as 0 when it is no TCP
// socket).
class TcpQueue
{
public:
    // Bytes written for this descriptor that the system has not sent yet.
    static qint64 unsent(qintptr descriptor);
    // Bytes the peer has not acknowledged yet, sent or not.
    static qint64 unacknowledged(qintptr descriptor);
    // The round trip of this connection as the system sees it now (smoothed, the
    // bottleneck's queue included), in milliseconds; 0 when it has none.
    static qint64 roundTripMs(qintptr descriptor);
    // Keeps what the system takes unsent for this descriptor near bytes: beyond that,
    // writes wait in the program's own buffer.
    static bool limitUnsent(qintptr descriptor, int bytes);
};

#endif // TCPQUEUE_H
