#ifndef CWKEYREMOTE_H
#define CWKEYREMOTE_H

#include <QElapsedTimer>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QTimer>

// Replays a remote client's CW key and paddle changes with the spacing the client
// gave them, however unevenly the network delivers the messages. Each message
// ("rm_cw=<delay>_<line>_<state>_<reset>") names the line that changed, its new state
// and the milliseconds since the client's previous change.
//
// It keys a transmitter, so it fails safe: delays are clamped, the backlog is bounded
// (a flood past it drops the backlog and opens key and paddles, so that no dropped
// key-up leaves them closed) and release() opens whatever is closed when the client
// goes away.
class CwKeyRemote : public QObject
{
    Q_OBJECT
public:
    enum Line : int {
        Dash = 0,
        Dot = 1,
        Key = 2
    };

    struct RtmLine {
        int delay = 0; // ms after the change played before it
        int line = Dash;
        bool state = false;
    };

    static constexpr int MaxDelayMs = 5000;
    static constexpr int MaxQueued = 1000;

    explicit CwKeyRemote(QObject* parent = nullptr);

    // The change a keying message asks for; false when the text is no keying message.
    static bool parse(const QString& text, RtmLine& change, bool& reset);
    // Whether the message closes a line (a key-down or a paddle pressed).
    static bool closesALine(const QString& text);

    bool keyState() const { return m_key; }
    bool dashState() const { return m_dash; }
    bool dotState() const { return m_dot; }
    int queued() const { return m_queue.size(); }
    bool isWaiting() const { return m_timer.isActive(); }

signals:
    void lineChanged(int line, bool state);
    void keyChanged(bool state);
    void dashDotChanged(bool dash, bool dot);

public slots:
    void onMessage(QString text);
    // The client left or stopped: nothing more is played, and a closed key or paddle
    // is opened. Safe from any thread: from another one it runs queued in this
    // object's thread, after the keying messages already on their way.
    void release();

private slots:
    void onTimer();

private:
    void enqueue(const RtmLine& change);
    void startWith(const RtmLine& change);
    // Stops the replay and opens what is closed.
    void openAll();

    QQueue<RtmLine> m_queue;
    RtmLine m_current;
    QElapsedTimer m_clock; // since the last change played; invalid before the first
    QTimer m_timer;
    bool m_key = false;
    bool m_dash = false;
    bool m_dot = false;
    // One warning per flood: cleared once the replay has caught up.
    bool m_overflowWarned = false;
};

#endif // CWKEYREMOTE_H
