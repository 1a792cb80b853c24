/*
 * Measures how fast a TCP peer drains what this program sends, from the kernel's connection
 * statistics. update reads TCP_INFO at most once per SampleMs, and record keeps the acknowledged
 * byte count, with the running offered total, in a ring of timestamped samples. refresh derives
 * acknowledged rates over a short and a long window, both stretched to some round trips, and keeps
 * per-second peaks of the long rate. It judges whether the path has room: the round trip is near
 * its minimum and there was no recent recovery or receive-window limit. From these come m_rate and
 * the byte budget m_budget.
 */
#include "drainmeter.h"

#include <algorithm>
#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

qint64 queueBytes(qintptr descriptor, unsigned long request)
{
    int bytes = 0;
    // A bad descriptor, a failed ioctl or a negative count all read as 0 bytes.
    if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), request, &bytes) != 0 || bytes < 0)
        return 0;
    return bytes;
}

// A system older than a field gives a shorter record; the field then reads 0.
template <typename Field>
bool hasField(socklen_t length, std::size_t offset, const Field&)
{
    return length >= offset + sizeof(Field);
}

} // namespace

qint64 DrainMeter::unsent(qintptr descriptor)
{
    // On Linux this request gives the bytes in the send queue not yet sent.
    return queueBytes(descriptor, SIOCOUTQNSD);
}

qint64 DrainMeter::unacknowledged(qintptr descriptor)
{
    // On Linux this request gives the bytes in the send queue not yet acknowledged, unsent ones
    // included.
    return queueBytes(descriptor, SIOCOUTQ);
}

bool DrainMeter::limitUnsent(qintptr descriptor, int bytes)
{
    // TCP_NOTSENT_LOWAT makes the socket report writable only while its unsent bytes stay under
    // the given count; false on a bad descriptor or a refused option.
    return descriptor >= 0
        && ::setsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes)) == 0;
}

void DrainMeter::update(qintptr descriptor, qint64 nowMs)
{
    // Readings less than SampleMs after the newest sample are skipped.
    if (descriptor < 0 || (m_count > 0 && nowMs - sampleAt(0).ms < SampleMs))
        return;
    tcp_info info{};
    socklen_t length = sizeof(info);
    // A record too short to hold the acknowledged byte count gives no reading at all; the later
    // fields are optional and keep their defaults.
    if (::getsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || !hasField(length, offsetof(tcp_info, tcpi_bytes_acked), info.tcpi_bytes_acked))
        return;
    Reading reading;
    reading.acked = info.tcpi_bytes_acked;
    reading.roundTripUs = info.tcpi_rtt;
    // A recovery or loss state, or any lost segment, marks the reading as limited by the path.
    reading.recovering = info.tcpi_ca_state >= TCP_CA_Recovery || info.tcpi_lost > 0;
    if (hasField(length, offsetof(tcp_info, tcpi_min_rtt), info.tcpi_min_rtt))
        reading.minRoundTripUs = info.tcpi_min_rtt;
    if (hasField(length, offsetof(tcp_info, tcpi_rwnd_limited), info.tcpi_rwnd_limited))
        reading.receiverLimitedUs = info.tcpi_rwnd_limited;
    record(nowMs, reading);
}

void DrainMeter::record(qint64 nowMs, const Reading& reading)
{
    if (m_count > 0) {
        const Sample& last = sampleAt(0);
        // A reading with no advance in time, or with an acknowledged count that went back, is
        // ignored, so rates never use a zero or negative span.
        if (nowMs <= last.ms || reading.acked < last.acked)
            return;
    }
    noteLimits(nowMs, reading);
    // After a gap longer than MaxGapMs, history and peaks are cleared, so the new sample starts
    // afresh instead of averaging over the silence; noteLimits has already stored this reading.
    if (m_count > 0 && nowMs - sampleAt(0).ms > MaxGapMs) {
        m_count = 0;
        m_peaks.fill(0);
    }
    // m_newest advances around the ring; once the ring is full, the oldest sample is overwritten.
    m_newest = (m_newest + 1) % HistorySamples;
    m_count = std::min(m_count + 1, HistorySamples);
    m_samples[static_cast<std::size_t>(m_newest)] = Sample{nowMs, reading.acked, m_offered};
    refresh();
}

// A window the peer kept full shows as a grown total; the first reading counts what
// came before it.
void DrainMeter::noteLimits(qint64 nowMs, const Reading& reading)
{
    const Reading before = m_count > 0 ? m_reading : Reading{};
    if (reading.recovering || reading.receiverLimitedUs > before.receiverLimitedUs)
        m_lastLimitMs = nowMs;
    m_reading = reading;
}

// A path that shows no limit of its own has not slowed down: a dip of the short window
// is TCP pausing by itself (a probe of the path, its window opening), and a dip of the
// long one this program's own pause; the long window's best of the last seconds decides.
void DrainMeter::refresh()
{
    const qint64 nowMs = sampleAt(0).ms;
    const qint64 shortMs = windowMs(ShortWindowMs, ShortWindowRounds);
    // A rate counts only once the samples span the whole short window.
    const bool measured = m_count >= 2 && nowMs - sampleBefore(shortMs).ms >= shortMs;
    const qint64 longRate = measured ? ackedRate(windowMs(LongWindowMs, LongWindowRounds)) : -1;
    notePeak(nowMs, longRate);
    m_room = pathHasRoom();
    // With room, the faster of the long rate and its recent peak is used; without room, the slower
    // of the short and long rates, so a real slowdown shows at once.
    if (!measured)
        m_rate = -1;
    else
        m_rate = m_room ? std::max(longRate, peakRate()) : std::min(ackedRate(shortMs), longRate);

    // A rate of 200000 bytes/s gives 200 × DelayMs bytes, but never less than MinBudget.
    m_budget = std::max(MinBudget, m_rate * DelayMs / 1000);
    if (m_room) {
        // With room, the budget also covers what is offered over RoomRounds round trips, at most
        // MaxRoomMs; for example, 100000 bytes/s offered over 50 ms allows 5000 bytes.
        const qint64 roomMs = std::min(MaxRoomMs, RoomRounds * m_reading.roundTripUs / 1000);
        m_budget = std::max(m_budget, offeredPerSecond() * roomMs / 1000);
    }
}

void DrainMeter::notePeak(qint64 nowMs, qint64 longRate)
{
    const qint64 second = nowMs / 1000;
    // Buckets for the seconds passed since the last peak are zeroed, at most the whole ring: with
    // last second 10 and now 13, buckets 11, 12 and 13 are cleared first. An unmeasured rate of -1
    // leaves the bucket at 0.
    for (qint64 s = std::max(m_peakSecond + 1, second - PeakSeconds + 1); s <= second; ++s)
        m_peaks[static_cast<std::size_t>(s % PeakSeconds)] = 0;
    m_peakSecond = std::max(m_peakSecond, second);
    qint64& peak = m_peaks[static_cast<std::size_t>(second % PeakSeconds)];
    peak = std::max(peak, longRate);
}

qint64 DrainMeter::peakRate() const
{
    return *std::max_element(m_peaks.begin(), m_peaks.end());
}

const DrainMeter::Sample& DrainMeter::sampleAt(int age) const
{
    // Adding HistorySamples keeps the index non-negative: with m_newest 0, age 1 reads the last
    // slot.
    return m_samples[static_cast<std::size_t>((m_newest - age + HistorySamples) % HistorySamples)];
}

const DrainMeter::Sample& DrainMeter::sampleBefore(qint64 windowMs) const
{
    const qint64 newest = sampleAt(0).ms;
    // Scans from newest to oldest for the youngest sample at least windowMs older; with none, the
    // oldest held is used, so a short history gives a shorter span.
    for (int age = 1; age < m_count; ++age) {
        if (newest - sampleAt(age).ms >= windowMs)
            return sampleAt(age);
    }
    return sampleAt(m_count - 1);
}

qint64 DrainMeter::windowMs(qint64 floorMs, int rounds) const
{
    // roundTripUs is in microseconds: an 80 ms round trip and 4 rounds give 320 ms, unless the
    // floor is longer.
    return std::max(floorMs, rounds * m_reading.roundTripUs / 1000);
}

qint64 DrainMeter::ackedRate(qint64 windowMs) const
{
    const Sample& newest = sampleAt(0);
    const Sample& oldest = sampleBefore(windowMs);
    const qint64 ms = newest.ms - oldest.ms;
    // 50000 bytes acknowledged over 250 ms gives 200000 bytes/s; a zero span gives -1.
    return ms > 0 ? static_cast<qint64>(newest.acked - oldest.acked) * 1000 / ms : -1;
}

// At least a tenth of a second counts, so that a stream that has just begun is seen at
// its rate.
qint64 DrainMeter::offeredPerSecond() const
{
    const Sample& newest = sampleAt(0);
    const Sample& oldest = sampleBefore(LongWindowMs);
    const qint64 ms = std::max(ShortWindowMs, newest.ms - oldest.ms);
    return static_cast<qint64>(newest.offered - oldest.offered) * 1000 / ms;
}

bool DrainMeter::pathHasRoom() const
{
    const qint64 floorUs = m_reading.minRoundTripUs;
    // Room needs the smoothed round trip within a quarter plus QueueingUs of the minimum: with a
    // 20000 µs minimum, anything above 25000 µs + QueueingUs means a queue is building.
    if (m_reading.roundTripUs > floorUs + floorUs / 4 + QueueingUs)
        return false;
    // m_lastLimitMs stays empty until a limit is seen; after that, room returns only once the
    // latest limit lies LimitMemoryMs behind, or LimitMemoryRounds round trips if that is longer.
    return !m_lastLimitMs || sampleAt(0).ms - *m_lastLimitMs >= windowMs(LimitMemoryMs, LimitMemoryRounds);
}

bool DrainMeter::isStalled() const
{
    if (m_count < 2)
        return false;
    const Sample& newest = sampleAt(0);
    const Sample& oldest = sampleBefore(LongWindowMs);
    // Stalled means samples spanning at least LongWindowMs with not one byte acknowledged between
    // them.
    return newest.ms - oldest.ms >= LongWindowMs && newest.acked == oldest.acked;
}
