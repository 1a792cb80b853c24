#ifndef SETTINGSQUEUE_H
#define SETTINGSQUEUE_H

#include <QMutex>
#include <QtGlobal>
#include <functional>
#include <vector>

// The settings of one attached client on their way from its worker thread to the
// device binding in the main thread. Only the latest value of each setting waits: a
// value replaced before it was applied is dropped, so a client that floods a setting
// costs a fixed amount of memory and one wake-up of the main thread at a time, and
// the other devices' commands never queue up behind it.
//
// Requests (switching the transmitter) are not values: each one waits for its own
// turn, in arrival order, and is applied and answered on its own. A value never moves
// ahead of a request that came before it, so the device is in the state the client
// had set up when each request reaches it. A request that repeats the newest waiting
// one is not kept at all (the caller answers it at once), so whatever a client sends,
// the main thread applies a bounded number of entries per queue and turn.
//
// The latest values keep the order in which they came: applying them in turn gives
// the state that applying every command in turn would have given.
class SettingsQueue
{
public:
    using Apply = std::function<void()>;
    using Wake = std::function<void()>;

    // What became of a request.
    enum class Request {
        Queued, // waits for its own turn
        Repeat, // repeats the newest waiting request: nothing kept
        Full, // the limit of waiting requests is reached: nothing kept
        Closed // the queue is closed: nothing kept
    };

    // wake is called (under the queue's lock) whenever something arrives in an empty
    // queue; it must only hand the work over, never apply it.
    explicit SettingsQueue(Wake wake);

    // Keeps apply as the value of key, behind everything else that waits. A value of
    // key that came after the newest waiting request is replaced; one that came before
    // it stays. Returns the tag of the value it replaced, or -1 when none was waiting
    // (or the queue is closed).
    int put(int key, int tag, Apply apply);
    // Keeps apply as a request of its own, behind everything else that waits. A request
    // with the same key and tag as the newest waiting request (values may lie between
    // them, no other request) is a Repeat and is not kept: callers use the same key and
    // tag only where the second of two such requests in a row is refused whatever the
    // first one did. Otherwise, when limit >= 0 and limit requests already wait, nothing
    // is kept (Full).
    Request putRequest(int key, int tag, Apply apply, int limit);
    // Everything waiting, in order; the queue is empty afterwards.
    std::vector<Apply> take();
    int size() const;
    // From now on put() and putRequest() drop everything and wake is never called again.
    void close();
    bool isOpen() const;

private:
    struct Entry {
        int key;
        int tag;
        bool request;
        Apply apply;
    };

    std::vector<Entry>::reverse_iterator newestRequest();
    void append(Entry entry);

    mutable QMutex m_lock;
    std::vector<Entry> m_entries;
    Wake m_wake;
    bool m_open = true;
};

#endif // SETTINGSQUEUE_H
