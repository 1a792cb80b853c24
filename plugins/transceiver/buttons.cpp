/*
 * Runs a consumer thread over a fixed queue of 64 button records. `addData` fills the queue under
 * one mutex, and a wait condition wakes the consumer. The thread takes one record at a time and
 * compares six button bits with their last states. It emits a signal for each change, in a fixed
 * order. `open` clears the queue and the states before it starts; `close` wakes the thread and
 * joins it.
 */
#include "buttons.h"

#include <cstring>

#include "status.h"

namespace {
// How long the idle button thread sleeps before it looks at its flag again; a new
// record or close() wakes it at once.
constexpr unsigned long IdleWaitMs = 100;
} // namespace

Buttons::Buttons(QObject* parent) : QThread(parent) {}

Buttons::~Buttons()
{
    close();
}

void Buttons::open()
{
    if (m_running.load())
        return;
    {
        QMutexLocker lock(&m_lock);
        m_head = 0;
        m_count = 0;
    }
    // Clearing the last states means the first record after `open` signals every button that is
    // already pressed.
    m_buttonPtt = m_cwPtt = m_mh31Ptt = m_voxPtt = m_dash = m_dot = false;
    m_running = true;
    start(QThread::InheritPriority);
}

void Buttons::close()
{
    if (!m_running.exchange(false))
        return;
    {
        QMutexLocker lock(&m_lock);
        m_queued.wakeAll();
    }
    wait();
}

int Buttons::addData(const BUT_DATA* data)
{
    if (!data)
        return NullPointer;
    if (!m_running.load())
        return NotOpen;
    QMutexLocker lock(&m_lock);
    // When the queue is full the oldest record is dropped. With head 5 and count 64, the head
    // becomes 6 and the count 63, and the new record goes to (6 + 63) % 64 = 5, the slot just
    // freed.
    if (m_count == QueueCapacity) {
        m_head = (m_head + 1) % QueueCapacity;
        --m_count;
        ++m_dropped;
    }
    std::memcpy(&m_queue[static_cast<size_t>((m_head + m_count) % QueueCapacity)], data, sizeof(BUT_DATA));
    ++m_count;
    m_queued.wakeOne();
    return Ok;
}

bool Buttons::takeRecord(BUT_DATA& record)
{
    QMutexLocker lock(&m_lock);
    // The wait happens only while running, so `close` is never held up by a full idle timeout.
    if (m_count == 0 && m_running.load())
        m_queued.wait(&m_lock, IdleWaitMs);
    if (m_count == 0)
        return false;
    record = m_queue[static_cast<size_t>(m_head)];
    m_head = (m_head + 1) % QueueCapacity;
    --m_count;
    return true;
}

void Buttons::run()
{
    BUT_DATA record;
    while (m_running.load()) {
        if (takeRecord(record)) {
            quint32 bits;
            // The bits are copied out with `memcpy` rather than read in place, which works
            // whatever the field's type and alignment.
            std::memcpy(&bits, &record.bits, sizeof bits);
            decode(bits);
        }
    }
}

void Buttons::decode(quint32 bits)
{
    using namespace StreamFormat;
    struct Button {
        quint32 mask;
        bool* last;
        void (Buttons::*signal)(bool);
    };
    const Button order[] = {
        {ButtonPtt, &m_buttonPtt, &Buttons::buttonPtt},
        {ButtonCwPtt, &m_cwPtt, &Buttons::cwPtt},
        {ButtonMh31Ptt, &m_mh31Ptt, &Buttons::mh31Ptt},
        {ButtonVoxPtt, &m_voxPtt, &Buttons::voxPtt},
        {ButtonDash, &m_dash, &Buttons::dash},
        {ButtonDot, &m_dot, &Buttons::dot},
    };
    for (const Button& button : order) {
        const bool state = (bits & button.mask) != 0;
        if (state != *button.last) {
            *button.last = state;
            // Signals are emitted from the button thread, through the pointer-to-member stored
            // with each mask.
            emit(this->*button.signal)(state);
        }
    }
}
