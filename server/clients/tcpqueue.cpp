#include "tcpqueue.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <cstddef>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

qint64 queueBytes(qintptr descriptor, unsigned long request)
{
    int bytes = 0;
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

qint64 TcpQueue::roundTripMs(qintptr descriptor)
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < offsetof(tcp_info, tcpi_rtt) + sizeof(info.tcpi_rtt))
        return 0;
    return info.tcpi_rtt / 1000;
}

bool TcpQueue::limitUnsent(qintptr descriptor, int bytes)
{
    return descriptor >= 0
        && ::setsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes)) == 0;
}
