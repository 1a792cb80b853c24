#ifndef VALUETIMEOUT_H
#define VALUETIMEOUT_H

#include <QBasicTimer>
#include <QObject>

#include <atomic>

// Coalesces preamplifier codes: of all values set within one interval only the last
// one is emitted, at the next tick; an unchanged value emits nothing. The value may be
// set from any thread; the ticks run in the thread that called start().
class ValueTimeout : public QObject
{
    Q_OBJECT
public:
    explicit ValueTimeout(QObject* parent = nullptr);

    uint timeout() const { return m_interval; }
    qint8 value() const { return m_value.load(); }
    // Starts ticking with the current interval in the calling thread.
    void start();

public slots:
    void setValue(qint8 value);
    void setTimeout(uint milliseconds);

signals:
    void valueChanged(qint8 value);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    std::atomic<bool> m_changed{false};
    uint m_interval = 100;
    std::atomic<qint8> m_value{0};
    QBasicTimer m_timer;
};

#endif // VALUETIMEOUT_H
