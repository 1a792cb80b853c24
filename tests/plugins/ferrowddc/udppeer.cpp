/*
 * Wraps a blocking IPv4 UDP socket for the test side. The constructor binds it, sendTo and receive
 * move single datagrams, and freePort asks the kernel for an unused port number. A failed bind
 * leaves the descriptor at -1.
 */
#include "udppeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in endpoint(const QString& address, std::uint16_t port)
{
    // Zero-initialised, so an address that inet_pton cannot parse leaves sin_addr at 0.0.0.0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
    return a;
}
}

UdpPeer::UdpPeer(const QString& address, std::uint16_t port)
{
    // Close-on-exec keeps the descriptor out of any program that a child process execs.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // 4 << 20 gives a 4 MiB receive buffer. SO_REUSEADDR above takes effect only because it is set
    // before bind.
    const int size = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local = endpoint(address, port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

UdpPeer::~UdpPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UdpPeer::sendTo(const QString& address, std::uint16_t port, const QByteArray& data)
{
    sockaddr_in to = endpoint(address, port);
    ::sendto(m_fd, data.constData(), static_cast<size_t>(data.size()), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
}

bool UdpPeer::receive(QByteArray& data, int timeoutMs, QString* from, std::uint16_t* fromPort)
{
    // A timeout makes poll return 0 and an error makes it return -1; both give false.
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    // 65536 bytes holds any UDP payload, so no datagram is cut short.
    char buffer[65536];
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
    if (n < 0)
        return false;
    data = QByteArray(buffer, static_cast<int>(n));
    if (from) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        *from = QString::fromLatin1(text);
    }
    if (fromPort)
        *fromPort = ntohs(sender.sin_port);
    return true;
}

std::uint16_t UdpPeer::freePort()
{
    // Binding to port 0 lets the kernel pick a port, which getsockname reads back. Once this
    // socket closes, the port can be taken by anyone again.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = endpoint(QStringLiteral("0.0.0.0"), 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}
