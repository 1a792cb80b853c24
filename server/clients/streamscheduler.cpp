#include "streamscheduler.h"

#include <algorithm>

void StreamScheduler::push(Kind kind, const QByteArray& frame, qint64 nowMs, quint32 epoch)
{
    if (kind == Spectrum && m_thinning && !m_spectrum.empty() && m_spectrum.back().epoch == epoch) {
        replaceWaitingSpectrum(frame, nowMs, epoch);
        return;
    }
    append(kind == Spectrum ? m_spectrum : m_urgent, kind, frame, nowMs, epoch);
    keepWithinBytes(nowMs);
}

bool StreamScheduler::take(qint64 nowMs, quint32 epoch, QByteArray& frame)
{
    expire(nowMs, epoch);
    if (!m_urgent.empty() && nowMs - m_urgent.front().ms > AudioThinMs)
        popFront(m_urgent, nowMs, true);
    const bool spectrum = m_urgent.empty();
    Queue& queue = spectrum ? m_spectrum : m_urgent;
    if (queue.empty())
        return false;
    frame = std::move(queue.front().bytes);
    m_bytes -= frame.size();
    queue.pop_front();
    if (spectrum && m_thinning && ++m_sentInRow >= KeepUpRun)
        m_thinning = false;
    return true;
}

void StreamScheduler::expire(qint64 nowMs, quint32 epoch)
{
    dropStale(m_urgent, epoch, nowMs);
    dropStale(m_spectrum, epoch, nowMs);
    dropLate(m_urgent, AudioDeadlineMs, nowMs);
    const std::size_t spectra = m_spectrum.size();
    dropLate(m_spectrum, SpectrumDeadlineMs, nowMs);
    if (m_spectrum.size() < spectra)
        startThinning(nowMs);
}

// Copied: the caller builds its frames in buffers it reuses.
void StreamScheduler::append(Queue& queue, Kind kind, const QByteArray& frame, qint64 nowMs, quint32 epoch)
{
    queue.push_back(Entry{nowMs, epoch, kind, QByteArray(frame.constData(), frame.size())});
    m_bytes += frame.size();
}

// The waiting frame's buffer takes the new bytes: thinning allocates nothing.
void StreamScheduler::replaceWaitingSpectrum(const QByteArray& frame, qint64 nowMs, quint32 epoch)
{
    Entry& waiting = m_spectrum.back();
    countDrop(Spectrum, nowMs - waiting.ms);
    m_bytes += frame.size() - waiting.bytes.size();
    waiting.bytes.resize(frame.size());
    std::copy(frame.constBegin(), frame.constEnd(), waiting.bytes.begin());
    waiting.ms = nowMs;
    waiting.epoch = epoch;
    m_sentInRow = 0;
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

void StreamScheduler::dropLate(Queue& queue, qint64 deadlineMs, qint64 nowMs)
{
    while (!queue.empty() && nowMs - queue.front().ms > deadlineMs)
        popFront(queue, nowMs, true);
}

// Only the newest spectrum frame stays: the others are older than any the thinned
// stream will show.
void StreamScheduler::startThinning(qint64 nowMs)
{
    m_thinning = true;
    m_sentInRow = 0;
    while (m_spectrum.size() > 1)
        popFront(m_spectrum, nowMs, true);
}

// Spectrum goes first here too, oldest first.
void StreamScheduler::keepWithinBytes(qint64 nowMs)
{
    while (m_bytes > MaxQueuedBytes && !isEmpty())
        popFront(m_spectrum.empty() ? m_urgent : m_spectrum, nowMs, true);
}
