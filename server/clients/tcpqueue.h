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
    // How this connection's path looks to the system now.
    struct Path {
        // The round trip, smoothed, the bottleneck's queue included; 0: none yet.
        qint64 roundTripMs = 0;
        // The rate at which the system sends, in bytes a second; 0: not known.
        qint64 pacingBytesPerSecond = 0;
    };
    static Path path(qintptr descriptor);
    // Keeps what the system takes unsent for this descriptor near bytes: beyond that,
    // writes wait in the program's own buffer.
    static bool limitUnsent(qintptr descriptor, int bytes);
};

#endif // TCPQUEUE_H
