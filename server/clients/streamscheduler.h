#ifndef STREAMSCHEDULER_H
#define STREAMSCHEDULER_H

#include <QByteArray>
#include <QtGlobal>
#include <array>
#include <deque>

// The stream frames of one connection that wait for room in its socket. Texts and
// pings never wait here: they go to the socket at once, so that all that is ahead of
// them is the little the socket was last handed.
//
// Audio and I/Q go first, each in its order (one queue for both, oldest first), and
// spectrum frames take what room is left. A frame that has waited past its kind's
// deadline is dropped: long enough for the stalls of a healthy path (TCP probing the
// path, repairing a loss, opening its window at the start), short enough that a link
// slower than the stream still hears recent audio. Audio that has waited past a mark
// well before its deadline is thinned evenly: every other frame goes just past the
// mark, and more the later it is, up to all but one in AudioThinnestOneIn near the
// deadline. A link slower than the audio then loses it in gaps of a few frames, however
// much slower it is; the backlog stays short of the deadline, and a stall of such a
// link ends with the backlog thinned, not cut out in one block. A path's stalls last a
// few of its round trips, so the marks and deadlines grow with a long one (a
// bottleneck's queue lengthens it too: TCP then takes longer to drain the path, or to
// repair a loss).
//
// While the link keeps up, spectrum frames queue like the others and a stall costs
// nothing. A spectrum frame that outlives its deadline shows a link that carries less
// than the stream: from then on spectrum frames wait only until the thinned mark, the
// oldest dropped first, so that the waterfall thins but stays recent, until a run of
// spectrum frames has gone out well within that mark, none dropped.
//
// What waits while the spectrum is thinned is never cut to the newest frame: the
// socket must not run dry while frames are dropped for want of room. A sender that
// leaves the system's queue empty looks to TCP as if it had nothing to say, and a
// congestion control that learns the link only from rounds in which the sender had
// more to send (BBR) then never learns it: it keeps sending at a multiple of the
// link's rate, overflows the bottleneck and spends the connection repairing losses,
// which every text waits behind. So the thinned mark starts at the deadline, where the
// queue stood, and comes down by an eighth a second towards a round trip of spectrum;
// whenever the link finds nothing waiting while the spectrum is thinned (TCP sending
// faster than the stream comes, as it does while it learns the link), the mark
// doubles again.
//
// Frames carry the epoch of the device attachment they belong to; those of an earlier
// one (a device stopped since) are let go unsent and uncounted.
//
// A plain class of the client's thread; times are milliseconds of one monotonic clock.
class StreamScheduler
{
public:
    enum Kind { Audio, Iq, Spectrum, KindCount };

    // The marks on a path of short round trips; a long one raises them (see below).
    static constexpr qint64 AudioThinMs = 1200;
    static constexpr qint64 AudioDeadlineMs = 2500;
    static constexpr qint64 SpectrumDeadlineMs = 3000;
    static constexpr qint64 ThinnedSpectrumMs = 500;
    static constexpr int AudioThinnestOneIn = 8;
    // A stall of a healthy path (TCP draining the path to measure its round trip,
    // then refilling it; a loss repaired) lasts up to StallRoundTrips round trips
    // before audio is thinned. From the thin mark to the deadline audio is thinned ever
    // harder over at least ThinningRoundTrips of them, so that a link that stalls (TCP
    // waiting out a time-out) still loses it a few frames at a time. A thinned spectrum
    // keeps at least ThinnedRoundTrips of frames waiting.
    static constexpr int StallRoundTrips = 3;
    static constexpr int ThinningRoundTrips = 2;
    static constexpr int ThinnedRoundTrips = 1;
    // The thinned mark comes down by 1/ThinnedMarkFall of itself each ThinnedMarkStepMs.
    static constexpr int ThinnedMarkFall = 8;
    static constexpr qint64 ThinnedMarkStepMs = 1000;
    // Spectrum frames sent in a row, none dropped and each within half the thinned
    // mark, that end the thinning: about a second of them.
    static constexpr int KeepUpRun = 30;
    // Far more than the deadlines let wait at any stream rate a client can ask for.
    static constexpr qint64 MaxQueuedBytes = 8 * 1024 * 1024;

    // Frames dropped since the last clearDrops().
    struct Drops {
        std::array<quint64, KindCount> count{};
        qint64 longestWaitMs = 0;
        quint64 total() const { return count[Audio] + count[Iq] + count[Spectrum]; }
    };

    // The round trip of the path as TCP sees it now, its queue included (0: unknown or
    // short).
    void setRoundTripMs(qint64 ms) { m_roundTripMs = qBound<qint64>(0, ms, MaxRoundTripMs); }
    qint64 roundTripMs() const { return m_roundTripMs; }
    qint64 audioThinMs() const;
    qint64 audioDeadlineMs() const;
    qint64 spectrumDeadlineMs() const;
    // The least the thinned mark comes down to.
    qint64 thinnedSpectrumFloorMs() const;
    // How long a spectrum frame waits now while the spectrum is thinned.
    qint64 thinnedSpectrumMs() const { return m_thinnedMs; }

    void push(Kind kind, const QByteArray& frame, qint64 nowMs, quint32 epoch);
    // The next frame to send, dropping on the way what has waited too long or
    // belongs to an earlier epoch; false when nothing waits.
    bool take(qint64 nowMs, quint32 epoch, QByteArray& frame);
    // Drops what has waited too long or belongs to an earlier epoch, without sending.
    void expire(qint64 nowMs, quint32 epoch);

    bool isEmpty() const { return m_urgent.empty() && m_spectrum.empty(); }
    qint64 queuedBytes() const { return m_bytes; }
    bool isThinning() const { return m_thinning; }
    const Drops& drops() const { return m_drops; }
    void clearDrops() { m_drops = Drops{}; }
    // Every frame dropped since the scheduler was made.
    quint64 droppedTotal() const { return m_droppedTotal; }

private:
    // No path on this planet is slower: a figure beyond is no round trip.
    static constexpr qint64 MaxRoundTripMs = 5000;

    struct Entry {
        qint64 ms;
        quint32 epoch;
        Kind kind;
        QByteArray bytes;
    };
    using Queue = std::deque<Entry>;

    void append(Queue& queue, Kind kind, const QByteArray& frame, qint64 nowMs, quint32 epoch);
    void countDrop(Kind kind, qint64 waitedMs);
    // The front of the queue is gone; counted as a drop unless it was stale.
    void popFront(Queue& queue, qint64 nowMs, bool counted);
    void dropStale(Queue& queue, quint32 epoch, qint64 nowMs);
    // Returns how many were dropped.
    std::size_t dropLate(Queue& queue, qint64 deadlineMs, qint64 nowMs);
    void expireSpectrum(qint64 nowMs);
    void startThinning(qint64 nowMs);
    void lowerThinnedMark(qint64 nowMs);
    void ranDry(qint64 nowMs);
    void spectrumSent(qint64 waitedMs);
    // Drops the audio frames at the front that thinning leaves out.
    void thinAudio(qint64 nowMs);
    void keepWithinBytes(qint64 nowMs);

    Queue m_urgent;
    Queue m_spectrum;
    qint64 m_bytes = 0;
    qint64 m_roundTripMs = 0;
    bool m_thinning = false;
    int m_sentInRow = 0;
    qint64 m_thinnedMs = ThinnedSpectrumMs;
    qint64 m_markChangedMs = 0;
    qint64 m_raisedMs = 0;
    Drops m_drops;
    quint64 m_droppedTotal = 0;
};

#endif // STREAMSCHEDULER_H
