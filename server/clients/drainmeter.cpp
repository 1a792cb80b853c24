#include "drainmeter.h"

#include <algorithm>
#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <numeric>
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

qint64 DrainMeter::unsent(qintptr descriptor)
{
    return queueBytes(descriptor, SIOCOUTQNSD);
}

qint64 DrainMeter::unacknowledged(qintptr descriptor)
{
    return queueBytes(descriptor, SIOCOUTQ);
}

void DrainMeter::update(qintptr descriptor, qint64 nowMs)
{
    if (descriptor < 0 || (m_started && nowMs - m_lastMs < SampleMs))
        return;
    tcp_info info{};
    socklen_t length = sizeof(info);
    // A system too old to count acknowledged bytes gives a shorter record: no rate then.
    if (::getsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return;
    record(nowMs, info.tcpi_bytes_acked);
}

void DrainMeter::record(qint64 nowMs, quint64 acked)
{
    const qint64 elapsed = nowMs - m_lastMs;
    if (m_started && elapsed <= 0)
        return;
    if (m_started && elapsed <= MaxGapMs && acked >= m_lastAcked) {
        m_bytes += static_cast<qint64>(acked - m_lastAcked);
        m_ms += elapsed;
        if (m_ms >= SlotMs) {
            m_slotBytes[static_cast<size_t>(m_nextSlot)] = m_bytes;
            m_slotMs[static_cast<size_t>(m_nextSlot)] = m_ms;
            m_nextSlot = (m_nextSlot + 1) % Slots;
            m_closedSlots = std::min(m_closedSlots + 1, Slots);
            m_bytes = 0;
            m_ms = 0;
        }
    }
    m_started = true;
    m_lastMs = nowMs;
    m_lastAcked = acked;
}

bool DrainMeter::isStalled() const
{
    return m_closedSlots == Slots && std::accumulate(m_slotBytes.begin(), m_slotBytes.end(), m_bytes) == 0;
}

qint64 DrainMeter::bytesPerSecond() const
{
    if (m_closedSlots == 0)
        return -1;
    const qint64 ms = std::accumulate(m_slotMs.begin(), m_slotMs.end(), m_ms);
    const qint64 bytes = std::accumulate(m_slotBytes.begin(), m_slotBytes.end(), m_bytes);
    const auto last = static_cast<size_t>((m_nextSlot + Slots - 1) % Slots);
    return std::min(bytes * 1000 / ms, m_slotBytes[last] * 1000 / m_slotMs[last]);
}
