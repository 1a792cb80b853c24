#ifndef SETTINGSQUEUE_H
#define SETTINGSQUEUE_H

#include <QMutex>
#include <functional>
#include <vector>

// The settings of one attached client on their way from its worker thread to the
// device binding in the main thread. Only the latest value of each setting waits: a
// value replaced before it was applied is dropped, so a client that floods a setting
// costs a fixed amount of memory and one wake-up of the main thread at a time, and
// the other devices' commands never queue up behind it.
//
// The latest values keep the order in which they came: applying them in turn gives
// the state that applying every command in turn would have given.
class SettingsQueue
{
public:
    using Apply = std::function<void()>;
    using Wake = std::function<void()>;

    // wake is called (under the queue's lock) whenever a value arrives in an empty
    // queue; it must only hand the work over, never apply it.
    explicit SettingsQueue(Wake wake);

    // Keeps apply as the value of key, behind every other waiting value. Returns the
    // tag of the value it replaced, or -1 when none was waiting (or the queue is closed).
    int put(int key, int tag, Apply apply);
    // The waiting values in order; the queue is empty afterwards.
    std::vector<Apply> take();
    int size() const;
    // From now on put() drops everything and wake is never called again.
    void close();
    bool isOpen() const;

private:
    struct Entry {
        int key;
        int tag;
        Apply apply;
    };

    mutable QMutex m_lock;
    std::vector<Entry> m_entries;
    Wake m_wake;
    bool m_open = true;
};

#endif // SETTINGSQUEUE_H
