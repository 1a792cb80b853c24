#ifndef BUTTONS_H
#define BUTTONS_H

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <array>
#include <atomic>

#include "strhdr.h"

// Decodes the device's button records (PTT inputs and paddle contacts) in a thread of
// its own and signals every change of a button's state. The stream thread only
// queues records, so a slow receiver of the signals never holds up the samples.
class Buttons : public QThread
{
    Q_OBJECT
public:
    // Records waiting for the button thread; when the thread falls behind, the oldest
    // are dropped so the newest state always gets through.
    static constexpr int QueueCapacity = 64;

    explicit Buttons(QObject* parent = nullptr);
    ~Buttons() override;

    void open();
    void close();
    bool isOpen() const { return m_running.load(); }
    // Queues a copy of the record. -995 for a null record, -997 while not running.
    int addData(const BUT_DATA* data);
    quint64 dropped() const { return m_dropped.load(); }

signals:
    void cwPtt(bool state);
    void mh31Ptt(bool state);
    void voxPtt(bool state);
    void buttonPtt(bool state);
    void dash(bool state);
    void dot(bool state);

protected:
    void run() override;

private:
    bool takeRecord(BUT_DATA& record);
    void decode(quint32 bits);

    QMutex m_lock;
    QWaitCondition m_queued;
    std::atomic<bool> m_running{false};
    bool m_buttonPtt = false;
    bool m_cwPtt = false;
    bool m_mh31Ptt = false;
    bool m_voxPtt = false;
    bool m_dash = false;
    bool m_dot = false;
    std::array<BUT_DATA, QueueCapacity> m_queue{};
    int m_head = 0;
    int m_count = 0;
    std::atomic<quint64> m_dropped{0};
};

#endif // BUTTONS_H
