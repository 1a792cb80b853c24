/*
 * Coalesces values on a `QBasicTimer`. Any thread may set the value; each tick emits it only if it
 * changed.
 */
#include "valuetimeout.h"

#include <QTimerEvent>

#include <algorithm>

ValueTimeout::ValueTimeout(QObject* parent) : QObject(parent) {}

void ValueTimeout::start()
{
    m_timer.start(int(m_interval), this);
}

void ValueTimeout::setValue(qint8 value)
{
    // Comparing against the old value means setting the same code again raises no flag.
    if (m_value.exchange(value) != value)
        m_changed.store(true);
}

void ValueTimeout::setTimeout(uint milliseconds)
{
    if (milliseconds == m_interval)
        return;
    // The interval is clamped, so 5 becomes 10 and 5000 becomes 1000. The timer restarts with the
    // new interval.
    m_interval = std::clamp(milliseconds, 10u, 1000u);
    start();
}

void ValueTimeout::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    if (m_changed.exchange(false))
        emit valueChanged(m_value.load());
}
