#include "streamscheduler.h"

#include <algorithm>

qint64 StreamScheduler::audioThinMs() const
{
    return std::max(AudioThinMs, StallRoundTrips * m_roundTripMs);
}

qint64 StreamScheduler::audioDeadlineMs() const
{
    return audioThinMs() + std::max(AudioDeadlineMs - AudioThinMs, ThinningRoundTrips * m_roundTripMs);
}

qint64 StreamScheduler::spectrumDeadlineMs() const
{
    return audioDeadlineMs() + (SpectrumDeadlineMs - AudioDeadlineMs);
}

qint64 StreamScheduler::thinnedSpectrumFloorMs() const
{
    return std::max(ThinnedSpectrumMs, ThinnedRoundTrips * m_roundTripMs);
}

void StreamScheduler::push(Kind kind, const QByteArray& frame, qint64 nowMs, quint32 epoch)
{
    append(kind == Spectrum ? m_spectrum : m_urgent, kind, frame, nowMs, epoch);
    keepWithinBytes(nowMs);
}

bool StreamScheduler::take(qint64 nowMs, quint32 epoch, QByteArray& frame)
{
    expire(nowMs, epoch);
    thinAudio(nowMs);
    const bool spectrum = m_urgent.empty();
    Queue& queue = spectrum ? m_spectrum : m_urgent;
    if (queue.empty()) {
        ranDry(nowMs);
        return false;
    }
    const qint64 waitedMs = nowMs - queue.front().ms;
    frame = std::move(queue.front().bytes);
    m_bytes -= frame.size();
    queue.pop_front();
    if (spectrum)
        spectrumSent(waitedMs);
    return true;
}

void StreamScheduler::expire(qint64 nowMs, quint32 epoch)
{
    dropStale(m_urgent, epoch, nowMs);
    dropStale(m_spectrum, epoch, nowMs);
    dropLate(m_urgent, audioDeadlineMs(), nowMs);
    expireSpectrum(nowMs);
}

// Copied: the caller builds its frames in buffers it reuses.
void StreamScheduler::append(Queue& queue, Kind kind, const QByteArray& frame, qint64 nowMs, quint32 epoch)
{
    queue.push_back(Entry{nowMs, epoch, kind, QByteArray(frame.constData(), frame.size())});
    m_bytes += frame.size();
}

void StreamScheduler::popFront(Queue& queue, qint64 nowMs, bool counted)
{
    const Entry& front = queue.front();
    if (counted)
        countDrop(front.kind, nowMs - front.ms);
    m_bytes -= front.bytes.size();
    queue.pop_front();
}

void StreamScheduler::countDrop(Kind kind, qint64 waitedMs)
{
    ++m_drops.count[kind];
    m_drops.longestWaitMs = std::max(m_drops.longestWaitMs, waitedMs);
    ++m_droppedTotal;
}

// Epochs only grow, so what belongs to an earlier one waits at the front.
void StreamScheduler::dropStale(Queue& queue, quint32 epoch, qint64 nowMs)
{
    while (!queue.empty() && queue.front().epoch != epoch)
        popFront(queue, nowMs, false);
}

std::size_t StreamScheduler::dropLate(Queue& queue, qint64 deadlineMs, qint64 nowMs)
{
    std::size_t dropped = 0;
    for (; !queue.empty() && nowMs - queue.front().ms > deadlineMs; ++dropped)
        popFront(queue, nowMs, true);
    return dropped;
}

// A spectrum frame past its deadline starts the thinning; while it lasts, frames
// past the thinned mark go, the oldest first, so that what is shown stays recent and
// some always waits.
void StreamScheduler::expireSpectrum(qint64 nowMs)
{
    if (!m_thinning) {
        if (dropLate(m_spectrum, spectrumDeadlineMs(), nowMs) == 0)
            return;
        startThinning(nowMs);
    }
    lowerThinnedMark(nowMs);
    if (dropLate(m_spectrum, m_thinnedMs, nowMs) > 0)
        m_sentInRow = 0;
}

// What waits stays as it was: cut at once, it would leave TCP nothing to send just
// when it learns the link (see the class comment).
void StreamScheduler::startThinning(qint64 nowMs)
{
    m_thinning = true;
    m_sentInRow = 0;
    m_thinnedMs = spectrumDeadlineMs();
    m_markChangedMs = nowMs;
}

void StreamScheduler::lowerThinnedMark(qint64 nowMs)
{
    const qint64 floorMs = thinnedSpectrumFloorMs();
    for (; nowMs - m_markChangedMs >= ThinnedMarkStepMs; m_markChangedMs += ThinnedMarkStepMs)
        m_thinnedMs = std::max(floorMs, m_thinnedMs - m_thinnedMs / ThinnedMarkFall);
}

// The link asked for more than waited while frames were being dropped: more must wait.
// Once per floor period at most, so that the pumps of one dry spell count once.
void StreamScheduler::ranDry(qint64 nowMs)
{
    if (!m_thinning || nowMs - m_raisedMs < thinnedSpectrumFloorMs())
        return;
    m_raisedMs = nowMs;
    m_thinnedMs = std::min(2 * m_thinnedMs, spectrumDeadlineMs());
    m_markChangedMs = nowMs;
}

// Frames that went out well within the thinned mark show a link that has caught up
// with the stream; ones that waited near the mark show only a link that keeps pace
// with what the thinning leaves.
void StreamScheduler::spectrumSent(qint64 waitedMs)
{
    if (!m_thinning)
        return;
    if (2 * waitedMs > m_thinnedMs)
        m_sentInRow = 0;
    else if (++m_sentInRow >= KeepUpRun)
        m_thinning = false;
}

// Past the mark one frame is dropped for each sent, and one more for each further
// part of the way to the deadline.
void StreamScheduler::thinAudio(qint64 nowMs)
{
    if (m_urgent.empty())
        return;
    const qint64 lateMs = nowMs - m_urgent.front().ms - audioThinMs();
    if (lateMs <= 0)
        return;
    const qint64 spanMs = audioDeadlineMs() - audioThinMs();
    const qint64 dropped = 1 + std::min<qint64>(lateMs, spanMs) * (AudioThinnestOneIn - 2) / spanMs;
    for (qint64 i = 0; i < dropped && !m_urgent.empty(); ++i)
        popFront(m_urgent, nowMs, true);
}

// Spectrum goes first here too, oldest first.
void StreamScheduler::keepWithinBytes(qint64 nowMs)
{
    while (m_bytes > MaxQueuedBytes && !isEmpty())
        popFront(m_spectrum.empty() ? m_urgent : m_spectrum, nowMs, true);
}
