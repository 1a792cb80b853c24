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
// well before its deadline is thinned evenly, every other frame, so that a link slower
// than the audio loses it in gaps of a frame, and a stall of such a link ends with
// the backlog thinned, not cut out in one block.
//
// While the link keeps up, spectrum frames queue like the others and a stall costs
// nothing. A spectrum frame that outlives its deadline shows a link that carries less
// than the stream: from then on the newest spectrum frame replaces one that still
// waits, so that the waterfall thins but stays current, until a run of spectrum frames
// has gone out with none replaced.
//
// Frames carry the epoch of the device attachment they belong to; those of an earlier
// one (a device stopped since) are let go unsent and uncounted.
//
// A plain class of the client's thread; times are milliseconds of one monotonic clock.
class StreamScheduler
{
public:
    enum Kind { Audio, Iq, Spectrum, KindCount };

    static constexpr qint64 AudioThinMs = 1200;
    static constexpr qint64 AudioDeadlineMs = 2500;
    static constexpr qint64 SpectrumDeadlineMs = 3000;
    // Spectrum frames sent in a row, none replaced, that end the thinning: about a
    // second of them.
    static constexpr int KeepUpRun = 30;
    // Far more than the deadlines let wait at any stream rate a client can ask for.
    static constexpr qint64 MaxQueuedBytes = 8 * 1024 * 1024;

    // Frames dropped since the last clearDrops().
    struct Drops {
        std::array<quint64, KindCount> count{};
        qint64 longestWaitMs = 0;
        quint64 total() const { return count[Audio] + count[Iq] + count[Spectrum]; }
    };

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
    struct Entry {
        qint64 ms;
        quint32 epoch;
        Kind kind;
        QByteArray bytes;
    };
    using Queue = std::deque<Entry>;

    void append(Queue& queue, Kind kind, const QByteArray& frame, qint64 nowMs, quint32 epoch);
    void replaceWaitingSpectrum(const QByteArray& frame, qint64 nowMs, quint32 epoch);
    void countDrop(Kind kind, qint64 waitedMs);
    // The front of the queue is gone; counted as a drop unless it was stale.
    void popFront(Queue& queue, qint64 nowMs, bool counted);
    void dropStale(Queue& queue, quint32 epoch, qint64 nowMs);
    void dropLate(Queue& queue, qint64 deadlineMs, qint64 nowMs);
    void startThinning(qint64 nowMs);
    void keepWithinBytes(qint64 nowMs);

    Queue m_urgent;
    Queue m_spectrum;
    qint64 m_bytes = 0;
    bool m_thinning = false;
    int m_sentInRow = 0;
    Drops m_drops;
    quint64 m_droppedTotal = 0;
};

#endif // STREAMSCHEDULER_H
