#ifndef DRAINMETER_H
#define DRAINMETER_H

#include <QtGlobal>
#include <array>

// How fast the peer of one TCP connection takes what is sent to it, and what still
// waits in the system's send queue. The rate is the bytes the peer acknowledged per
// second: while a connection carries little, that is what it was offered, and while
// its link is the bottleneck, what the link carries. It is the lower of the rate over
// about the last second and over the last tenth of one, so that it follows a link that
// slows down at once (what was let in at the old rate can no longer be called back)
// and one that speeds up over a second. Used in the thread of its connection; the
// system is asked for the acknowledged total at most every SampleMs.
class DrainMeter
{
public:
    static constexpr qint64 SampleMs = 20;
    static constexpr qint64 SlotMs = 100;
    static constexpr int Slots = 10;
    // A longer pause between samples (nothing was offered) is left out of the rate.
    static constexpr qint64 MaxGapMs = 1000;

    // Bytes written to the system for this descriptor that have not been sent yet, and
    // those the peer has not acknowledged yet (sent or not); 0 for a descriptor that is
    // not (or no longer) a TCP socket.
    static qint64 unsent(qintptr descriptor);
    static qint64 unacknowledged(qintptr descriptor);

    // Takes a sample from the system when SampleMs have passed since the last one.
    void update(qintptr descriptor, qint64 nowMs);
    // One sample: acked is the peer's running total of acknowledged bytes.
    void record(qint64 nowMs, quint64 acked);
    // Bytes a second, or -1 until a tenth of a second has been measured.
    qint64 bytesPerSecond() const;
    // Measured, and nothing acknowledged over about the last second.
    bool isStalled() const;

private:
    bool m_started = false;
    qint64 m_lastMs = 0;
    quint64 m_lastAcked = 0;
    // Closed slots in a ring, and the slot being filled.
    std::array<qint64, Slots> m_slotBytes{};
    std::array<qint64, Slots> m_slotMs{};
    int m_nextSlot = 0;
    int m_closedSlots = 0;
    qint64 m_bytes = 0;
    qint64 m_ms = 0;
};

#endif // DRAINMETER_H
