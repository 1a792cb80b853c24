/*
 * Turns ADC peak words into preamplifier steps. setAdcValue keeps the largest word seen since the
 * last tick. A 100 ms timer takes that word, counts overflows and tracks the peak level, and
 * closeWindow and testHeadroom turn the windows into deltaAtt requests. Start and stop arrive as
 * queued signals, so the timer is only started or stopped on the object's own thread.
 */
#include "autopreamp.h"

#include <cmath>

AutoPreamp::AutoPreamp(QObject* parent) : QObject(parent), m_timer(this)
{
    m_timer.setInterval(TickMs);
    connect(this, &AutoPreamp::startChanged, this, &AutoPreamp::onStart, Qt::QueuedConnection);
    connect(this, &AutoPreamp::stopChanged, this, &AutoPreamp::onStop, Qt::QueuedConnection);
    connect(&m_timer, &QTimer::timeout, this, &AutoPreamp::onUpdate);
}

void AutoPreamp::setAdcValue(unsigned short word)
{
    // Not one atomic step: a word arriving during a tick counts in this tick or the next.
    const unsigned short stored = m_peak.load(std::memory_order_relaxed);
    if (word == stored)
        return;
    m_peak.store(std::max(word, stored), std::memory_order_relaxed);
    m_newValue.store(true, std::memory_order_release);
}

float AutoPreamp::level(unsigned short word)
{
    // Multiplying by 4 drops bit 15, the overflow flag, and bit 14. Example: 0x1FFF gives 32764 /
    // 65532, about -6 dB.
    const float ratio = float((word * 4u) & 0xFFFCu) / 65532.0f;
    return float(20.0 * std::log10(double(ratio)));
}

void AutoPreamp::setAuto(bool state)
{
    m_auto.store(state);
    // The counters belong to the timer's thread: it resets them at its next tick.
    m_resetLevel.store(true);
}

void AutoPreamp::setStart()
{
    emit startChanged();
}

void AutoPreamp::setStop()
{
    emit stopChanged();
}

void AutoPreamp::onStart()
{
    m_ticks = 0;
    m_quietWindows = 0;
    m_overflows = 0;
    m_peakLevel = NoLevel;
    m_resetLevel.store(false);
    m_timer.start(TickMs);
}

void AutoPreamp::onStop()
{
    m_timer.stop();
}

void AutoPreamp::onUpdate()
{
    if (m_resetLevel.exchange(false)) {
        m_overflows = 0;
        m_peakLevel = NoLevel;
    }
    if (!m_newValue.load(std::memory_order_acquire))
        return;
    const unsigned short peak = m_peak.exchange(0);
    m_newValue.store(false);

    // Overflows are counted and signalled even with auto off; only the window logic below depends
    // on it.
    if (peak & 0x8000u) {
        ++m_overflows;
        emit adcOverflow();
    }
    m_peakLevel = std::max(level(peak), m_peakLevel);
    if (!m_auto.load())
        return;
    if (++m_ticks >= WindowTicks)
        closeWindow();
    if (m_quietWindows >= QuietWindows)
        testHeadroom();
}

void AutoPreamp::closeWindow()
{
    if (m_overflows > 0) {
        m_quietWindows = 0;
        m_peakLevel = NoLevel;
        // Example: 8 overflows in a window ask for -4 dB, and 1 to 7 ask for -2 dB; the run of
        // quiet windows starts over.
        emit deltaAtt(m_overflows > 7 ? -4 : -2);
    } else {
        ++m_quietWindows;
    }
    m_overflows = 0;
    m_ticks = 0;
}

void AutoPreamp::testHeadroom()
{
    // Example: a peak of -30 dB gives a headroom of 20 and +6 dB; -18 dB gives 8 and +4 dB; -12 dB
    // gives 2 and no step.
    const int headroom = int(std::ceil(-10.0 - double(m_peakLevel)));
    m_peakLevel = NoLevel;
    m_quietWindows = 0;
    if (headroom > 12)
        emit deltaAtt(6);
    else if (headroom > 3)
        emit deltaAtt(headroom / 2);
}
