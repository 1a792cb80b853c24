/*
 * Times stream packets as they pass two network interfaces, using kernel receive stamps: one
 * packet socket on the driver's interface in this namespace and one created in another network
 * namespace. A worker thread polls both sockets and reads packet heads in batches. Each head is
 * parsed down to the stream header on the chosen UDP port and keyed by direction type and sequence
 * number. When both ends have stamped the same key, the device-end stamp minus the driver-end
 * stamp is kept in microseconds. stop ends the thread before summarising, so the samples are read
 * only after the worker has been joined.
 */
#include "wiretap.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstring>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int Batch = 64;
constexpr size_t HeadBytes = 96; // IPv4 and UDP headers and the stream header are enough
constexpr quint16 TypeReceive = 0xFFFE;
constexpr quint16 TypeTransmit = 0xFFFD;
// Pairs a second or more apart are dropped rather than recorded.
constexpr qint64 LongestTurnaroundNs = 1000000000; // beyond: a stale stamp of a lost copy

quint16 bigEndian16(const quint8* p)
{
    // IP and UDP fields are in network order; the stream header's fields are read little-endian.
    return static_cast<quint16>(p[0] << 8 | p[1]);
}

quint16 littleEndian16(const quint8* p)
{
    return static_cast<quint16>(p[0] | p[1] << 8);
}

double percentile(std::vector<float>& values, double share)
{
    if (values.empty())
        return 0;
    // Truncated index, clamped to the last element: 0.99 of 250 values gives 247; 0.99 of 1 value
    // gives 0.
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    // Partially reorders the caller's vector in place, but keeps the same elements, so the later
    // max_element in stop still sees every sample.
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// A packet socket that sees the IPv4 packets arriving on one interface, stamped.
int tapSocket(const char* interface)
{
    // SOCK_DGRAM delivers packets without the link header, so take finds the IPv4 header at offset
    // 0. Non-blocking lets drain return at once when nothing is queued.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
    if (fd < 0)
        return -1;
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_IP);
    local.sll_ifindex = static_cast<int>(::if_nametoindex(interface));
    const int on = 1;
    const int buffer = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (local.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same in another network namespace; the socket stays there.
int tapSocketIn(const QByteArray& namespacePath, const char* interface)
{
    int fd = -1;
    // setns switches only the calling thread's namespace, so a short-lived thread creates the
    // socket and the caller's namespace never changes. fd is captured by reference and is valid
    // once join returns.
    std::thread maker([&] {
        const int ns = ::open(namespacePath.constData(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        if (::setns(ns, CLONE_NEWNET) == 0)
            fd = tapSocket(interface);
        ::close(ns);
    });
    maker.join();
    return fd;
}
} // namespace

WireTap::~WireTap()
{
    stop();
}

bool WireTap::start(const char* driverInterface, const char* deviceInterface, const QByteArray& devicePath,
                    quint16 port)
{
    m_port = port;
    // take appends only below this capacity, so at most 4194304 samples are kept and the vector
    // never reallocates.
    m_turnaroundUs.reserve(1 << 22);
    m_sockets[DriverEnd] = tapSocket(driverInterface);
    m_sockets[DeviceEnd] = tapSocketIn(devicePath, deviceInterface);
    if (m_sockets[DriverEnd] < 0 || m_sockets[DeviceEnd] < 0) {
        // Closes whichever socket did open; m_running is still false, so no join is tried.
        stop();
        return false;
    }
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

WireTap::Figures WireTap::stop()
{
    // exchange makes only the first stop join, so a later call from the destructor is harmless.
    // The samples are not cleared, so a repeated stop reports the same figures.
    if (m_running.exchange(false))
        m_thread.join();
    for (int& fd : m_sockets) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    Figures figures;
    figures.answered = m_turnaroundUs.size();
    figures.p50Us = percentile(m_turnaroundUs, 0.50);
    figures.p99Us = percentile(m_turnaroundUs, 0.99);
    figures.maxUs = m_turnaroundUs.empty() ? 0 : *std::max_element(m_turnaroundUs.begin(), m_turnaroundUs.end());
    return figures;
}

void WireTap::run()
{
    while (m_running.load()) {
        pollfd ready[2] = {{m_sockets[DriverEnd], POLLIN, 0}, {m_sockets[DeviceEnd], POLLIN, 0}};
        ::poll(ready, 2, 100);
        drain(DriverEnd);
        drain(DeviceEnd);
    }
}

void WireTap::drain(End end)
{
    std::array<std::array<quint8, HeadBytes>, Batch> heads;
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, Batch> controls;
    std::array<iovec, Batch> parts;
    std::array<mmsghdr, Batch> messages;
    // recvmmsg overwrites the lengths, so every call rebuilds them. Each packet is cut to its
    // first HeadBytes.
    for (size_t i = 0; i < Batch; ++i) {
        parts[i] = {heads[i].data(), HeadBytes};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int count = ::recvmmsg(m_sockets[end], messages.data(), Batch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < count; ++i) {
        msghdr& header = messages[static_cast<size_t>(i)].msg_hdr;
        const cmsghdr* control = CMSG_FIRSTHDR(&header);
        // Only the first control message is checked; packets without a nanosecond stamp are
        // skipped.
        if (!control || control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        const size_t size = std::min<size_t>(messages[static_cast<size_t>(i)].msg_len, HeadBytes);
        take(end, heads[static_cast<size_t>(i)].data(), size, stamp.tv_sec * 1000000000LL + stamp.tv_nsec);
    }
}

void WireTap::take(End end, const quint8* ip, size_t size, qint64 stampNs)
{
    if (size < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP)
        return;
    // Header length is counted in 32-bit words: 0x45 gives 5 × 4 = 20, so UDP starts at byte 20.
    const size_t udp = static_cast<size_t>(ip[0] & 0x0F) * 4;
    // The packet must hold the 8-byte UDP header plus 10 stream bytes, which cover the type at
    // offset 2 and the sequence at offset 6. The UDP destination port must match.
    if (size < udp + 8 + 10 || bigEndian16(ip + udp + 2) != m_port)
        return;
    const quint8* stream = ip + udp + 8;
    const quint16 type = littleEndian16(stream + 2);
    if (type != TypeReceive && type != TypeTransmit)
        return;
    // Transmit packets use the upper half: transmit sequence 5 gives slot 65541.
    const size_t slot = (type == TypeTransmit ? 65536u : 0u) + littleEndian16(stream + 6);
    // Driver-end stamps occupy the first 131072 entries and device-end stamps the next 131072.
    qint64& mine = m_stamps[(end == DriverEnd ? 0u : 2u * 65536u) + slot];
    qint64& other = m_stamps[(end == DriverEnd ? 2u * 65536u : 0u) + slot];
    mine = stampNs;
    // A zero stamp means the slot is empty, so the first end to see a key only stores its stamp.
    if (other == 0)
        return;
    // Always device minus driver, whichever end arrived last; the result is negative, and dropped,
    // when the device end saw the packet first.
    const qint64 turnaround = m_stamps[2u * 65536u + slot] - m_stamps[slot];
    if (turnaround >= 0 && turnaround < LongestTurnaroundNs && m_turnaroundUs.size() < m_turnaroundUs.capacity())
        m_turnaroundUs.push_back(static_cast<float>(turnaround / 1000.0));
    // Cleared even when the pair was dropped, so a wrapped sequence number starts from an empty
    // slot.
    mine = other = 0;
}
