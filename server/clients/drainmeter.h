#ifndef DRAINMETER_H
#define DRAINMETER_H

#include <QtGlobal>
#include <array>
#include <optional>

// How fast the peer of one TCP connection takes what is sent to it, whether the path
// to it has shown a limit of its own, and how much may wait to be sent before stream
// frames are dropped.
//
// The rate is the bytes the peer acknowledged per second: while a connection carries
// little, that is what it was offered, and while the link or the peer is the
// bottleneck, what they carry. It is the lower of the rate over a short and over a long
// window, so that it follows a link that slows down at once (what was let in at the old
// rate can no longer be called back) and one that speeds up over a second. Both windows
// span several round trips: acknowledgements come once a round trip, in bursts, and a
// window shorter than that sees none. While the path shows no limit of its own, the
// long window alone counts, at its best of the last few seconds.
//
// A long link that has room for the stream still holds bytes back while TCP opens its
// window (the first round trips of a stream, a probe of the path, a cut after a loss);
// they leave within a few round trips. While nothing shows a limit of the path itself
// (a round trip grown above its floor, a loss being repaired, the peer's full receive
// window), what the stream brings in a few round trips may wait as well.
//
// Used in the thread of its connection; the system is asked at most every SampleMs.
class DrainMeter
{
public:
    static constexpr qint64 SampleMs = 20;
    // A longer pause between samples (nothing was offered) starts the measurement anew.
    static constexpr qint64 MaxGapMs = 1000;
    static constexpr int HistorySamples = 256;
    static constexpr qint64 ShortWindowMs = 100;
    static constexpr int ShortWindowRounds = 2;
    static constexpr qint64 LongWindowMs = 1000;
    static constexpr int LongWindowRounds = 4;
    // While the path has room, the best rate of the last few seconds stands: a pause of
    // this program itself (a busy machine) ends in a burst that the path carries at once.
    static constexpr int PeakSeconds = 5;

    // What waits ahead of a new stream frame may take this long at the measured rate
    // (never less than the floor, which also holds until a rate is known), so that a
    // text or a ping written now leaves well within a second.
    static constexpr qint64 DelayMs = 500;
    static constexpr qint64 MinBudget = 32 * 1024;
    // While the path shows no limit: what the stream brings in this many round trips,
    // and never more than MaxRoomMs of it.
    static constexpr int RoomRounds = 4;
    static constexpr qint64 MaxRoomMs = 2000;
    // A smoothed round trip this far above the lowest one (plus a quarter of the
    // lowest) means a queue on the path.
    static constexpr qint64 QueueingUs = 20000;
    // A loss being repaired or a full receive window counts as a limit of the path for
    // this long, and for at least so many round trips. (A lone retransmission is no
    // sign: a probe for a lost tail is sent whenever acknowledgements come late.)
    static constexpr qint64 LimitMemoryMs = 2000;
    static constexpr int LimitMemoryRounds = 8;

    // The system's view of the connection, as running totals where they count.
    struct Reading {
        quint64 acked = 0;
        qint64 roundTripUs = 0;
        qint64 minRoundTripUs = 0;
        bool recovering = false;
        quint64 receiverLimitedUs = 0;
    };

    // Bytes written to the system for this descriptor that have not been sent yet, and
    // those the peer has not acknowledged yet (sent or not); 0 for a descriptor that is
    // not (or no longer) a TCP socket.
    static qint64 unsent(qintptr descriptor);
    static qint64 unacknowledged(qintptr descriptor);
    // Keeps what the system holds unsent for this descriptor near bytes: beyond that,
    // writes wait in the program's own buffer, where the budget decides about them.
    static bool limitUnsent(qintptr descriptor, int bytes);

    // Bytes handed to the connection.
    void offer(qint64 bytes) { m_offered += static_cast<quint64>(qMax<qint64>(bytes, 0)); }
    // Takes a sample from the system when SampleMs have passed since the last one.
    void update(qintptr descriptor, qint64 nowMs);
    void record(qint64 nowMs, const Reading& reading);

    // The figures below follow each sample: they are worked out once as it is taken,
    // not for every frame that asks.

    // Acknowledged bytes a second, or -1 until the short window has been measured: the
    // lower of the short and the long window's rate; while the path has room, the long
    // window's best of the last PeakSeconds.
    qint64 bytesPerSecond() const { return m_rate; }
    // The path has shown no limit of its own lately.
    bool hasRoom() const { return m_room; }
    // Bytes that may wait to be sent before a stream frame is dropped.
    qint64 budget() const { return m_budget; }
    // Measured for a second, and nothing acknowledged over it.
    bool isStalled() const;
    qint64 roundTripUs() const { return m_reading.roundTripUs; }

private:
    struct Sample {
        qint64 ms = 0;
        quint64 acked = 0;
        quint64 offered = 0;
    };
    const Sample& sampleAt(int age) const;
    // The newest sample at least windowMs older than the latest one, or the oldest.
    const Sample& sampleBefore(qint64 windowMs) const;
    qint64 windowMs(qint64 floorMs, int rounds) const;
    qint64 ackedRate(qint64 windowMs) const;
    // Bytes offered a second over the last second, or over what has been measured of it.
    qint64 offeredPerSecond() const;
    void noteLimits(qint64 nowMs, const Reading& reading);
    void notePeak(qint64 nowMs, qint64 longRate);
    qint64 peakRate() const;
    bool pathHasRoom() const;
    // Works out the rate, the room and the budget from the samples.
    void refresh();

    std::array<Sample, HistorySamples> m_samples{};
    int m_newest = -1;
    int m_count = 0;
    quint64 m_offered = 0;
    // The best long-window rate of each of the last seconds, by second.
    std::array<qint64, PeakSeconds> m_peaks{};
    qint64 m_peakSecond = 0;
    Reading m_reading;
    std::optional<qint64> m_lastLimitMs;
    qint64 m_rate = -1;
    bool m_room = false;
    qint64 m_budget = MinBudget;
};

#endif // DRAINMETER_H
