/*
 * Reports what the kernel holds for one outgoing TCP connection and sets how much of it may stay
 * unsent. The queue sizes come from ioctl and the path figures from the TCP_INFO socket option.
 * The cap is applied through TCP_NOTSENT_LOWAT. Each call works on the descriptor it is given, and
 * any failure reads as 0 or as a default Path.
 */
#include "tcpqueue.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <cstddef>
#include <limits>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

qint64 queueBytes(qintptr descriptor, unsigned long request)
{
    int bytes = 0;
    // A negative descriptor, a failed ioctl and a negative count all read as 0, so a caller cannot
    // tell an error from an empty queue.
    if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), request, &bytes) != 0 || bytes < 0)
        return 0;
    return bytes;
}

} // namespace

qint64 TcpQueue::unsent(qintptr descriptor)
{
    return queueBytes(descriptor, SIOCOUTQNSD);
}

qint64 TcpQueue::unacknowledged(qintptr descriptor)
{
    return queueBytes(descriptor, SIOCOUTQ);
}

TcpQueue::Path TcpQueue::path(qintptr descriptor)
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    Path path;
    if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return path;
    // An older kernel may fill a shorter tcp_info, so a field is read only when the returned size
    // covers it; anything not read stays at its zero default. tcpi_rtt is in microseconds and the
    // division truncates: 1500 becomes 1 ms.
    if (size >= offsetof(tcp_info, tcpi_rtt) + sizeof(info.tcpi_rtt))
        path.roundTripMs = info.tcpi_rtt / 1000;
    // All ones: the system does not pace this connection.
    if (size >= offsetof(tcp_info, tcpi_pacing_rate) + sizeof(info.tcpi_pacing_rate)
        && info.tcpi_pacing_rate < quint64(std::numeric_limits<qint64>::max()))
        path.pacingBytesPerSecond = qint64(info.tcpi_pacing_rate);
    return path;
}

bool TcpQueue::limitUnsent(qintptr descriptor, int bytes)
{
    // Returns false both for a negative descriptor and for a refused setsockopt.
    return descriptor >= 0
        && ::setsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes)) == 0;
}
