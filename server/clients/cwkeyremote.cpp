#include "cwkeyremote.h"

#include <QDebug>
#include <QThread>
#include <QVector>
#include <QtGlobal>

CwKeyRemote::CwKeyRemote(QObject* parent) : QObject(parent), m_timer(this)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &CwKeyRemote::onTimer);
}

bool CwKeyRemote::parse(const QString& text, RtmLine& change, bool& reset)
{
    if (!text.startsWith(QLatin1String("rm_cw")))
        return false;

    // Positional fields after the first "="; missing or malformed ones count as 0.
    QVector<QStringRef> fields;
    const int separator = text.indexOf(QLatin1Char('='));
    if (separator >= 0)
        fields = text.midRef(separator + 1).split(QLatin1Char('_'), Qt::KeepEmptyParts);
    const auto field = [&fields](int i) {
        return i < fields.size() ? fields.at(i).toInt(nullptr, 10) : 0;
    };

    change.delay = qBound(0, field(0), MaxDelayMs);
    change.line = field(1);
    change.state = field(2) > 0;
    reset = field(3) > 0;
    return true;
}

bool CwKeyRemote::closesALine(const QString& text)
{
    RtmLine change;
    bool reset = false;
    return parse(text, change, reset) && change.state;
}

void CwKeyRemote::onMessage(QString text)
{
    RtmLine change;
    bool reset = false;
    if (!parse(text, change, reset))
        return;

    if (reset) {
        // Timing starts afresh: whatever was waiting is dropped.
        m_queue.clear();
        startWith(change);
    } else if (!m_timer.isActive()) {
        // First change after a pause: its delay counts from the change played last.
        m_queue.clear();
        const qint64 elapsed = m_clock.isValid() ? m_clock.elapsed() : 0;
        change.delay = static_cast<int>(qMax<qint64>(0, change.delay - elapsed));
        startWith(change);
    } else {
        enqueue(change);
    }
}

void CwKeyRemote::release()
{
    // The device binding detaches a client in the client's worker thread; the timer
    // and the signals belong to this object's thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &CwKeyRemote::release, Qt::QueuedConnection);
        return;
    }
    m_overflowWarned = false;
    openAll();
}

void CwKeyRemote::openAll()
{
    m_timer.stop();
    m_queue.clear();
    m_current = RtmLine();
    if (m_key) {
        m_key = false;
        emit keyChanged(false);
    }
    if (m_dash || m_dot) {
        m_dash = false;
        m_dot = false;
        emit dashDotChanged(false, false);
    }
}

void CwKeyRemote::onTimer()
{
    m_clock.start();
    const RtmLine played = m_current;
    emit lineChanged(played.line, played.state);

    switch (played.line) {
    case Key:
        if (played.state != m_key) {
            m_key = played.state;
            emit keyChanged(m_key);
        }
        break;
    case Dash:
        if (played.state != m_dash) {
            m_dash = played.state;
            emit dashDotChanged(m_dash, m_dot);
        }
        break;
    case Dot:
        if (played.state != m_dot) {
            m_dot = played.state;
            emit dashDotChanged(m_dash, m_dot);
        }
        break;
    default:
        break;
    }

    // A receiver of the signals above may have released or reset the keyer already.
    if (m_timer.isActive())
        return;
    if (m_queue.isEmpty()) {
        m_overflowWarned = false;
        return;
    }
    startWith(m_queue.dequeue());
}

// Dropping only the newest changes could drop the key-up that ends a flood and leave the
// transmitter keyed; the spacing is lost anyway, so everything goes and the lines open.
void CwKeyRemote::enqueue(const RtmLine& change)
{
    if (m_queue.size() < MaxQueued) {
        m_queue.enqueue(change);
        return;
    }
    if (!m_overflowWarned) {
        m_overflowWarned = true;
        qWarning() << Q_FUNC_INFO << "Keying queue full, backlog dropped and key and paddles opened. Limit:"
                   << MaxQueued;
    }
    openAll();
}

void CwKeyRemote::startWith(const RtmLine& change)
{
    m_current = change;
    m_timer.start(change.delay);
}
