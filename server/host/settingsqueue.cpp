/*
 * Implements the per-client settings queue as one mutex-guarded vector of entries, each holding a
 * key, a tag, a request flag and an apply function. put() and putRequest() append under the lock
 * and call wake only when the queue goes from empty to non-empty, so the main thread is woken once
 * per batch. take() swaps the whole vector out and hands back the functions in order. close()
 * makes later puts fail and drops whatever waits.
 */
#include "settingsqueue.h"

#include <algorithm>

SettingsQueue::SettingsQueue(Wake wake) : m_wake(std::move(wake))
{
}

// The newest waiting request, or rend() when none waits.
std::vector<SettingsQueue::Entry>::reverse_iterator SettingsQueue::newestRequest()
{
    return std::find_if(m_entries.rbegin(), m_entries.rend(), [](const Entry& e) { return e.request; });
}

void SettingsQueue::append(Entry entry)
{
    const bool wasEmpty = m_entries.empty();
    m_entries.push_back(std::move(entry));
    if (wasEmpty && m_wake)
        m_wake();
}

int SettingsQueue::put(int key, int tag, Apply apply)
{
    QMutexLocker lock(&m_lock);
    if (!m_open)
        return -1;
    // Only values behind the newest request may be replaced.
    const auto from = newestRequest().base();
    int replaced = -1;
    const auto same = std::find_if(from, m_entries.end(), [key](const Entry& e) { return e.key == key; });
    if (same != m_entries.end()) {
        replaced = same->tag;
        // Erasing and then appending moves the key's value to the back, so the latest values keep
        // their arrival order.
        m_entries.erase(same);
    }
    append(Entry{key, tag, false, std::move(apply)});
    return replaced;
}

SettingsQueue::Request SettingsQueue::putRequest(int key, int tag, Apply apply, int limit)
{
    QMutexLocker lock(&m_lock);
    if (!m_open)
        return Request::Closed;
    const auto newest = newestRequest();
    if (newest != m_entries.rend() && newest->key == key && newest->tag == tag)
        return Request::Repeat;
    const auto waiting = std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.request; });
    // A negative limit means there is no cap on waiting requests.
    if (limit >= 0 && waiting >= limit)
        return Request::Full;
    append(Entry{key, tag, true, std::move(apply)});
    return Request::Queued;
}

std::vector<SettingsQueue::Apply> SettingsQueue::take()
{
    std::vector<Entry> entries;
    {
        QMutexLocker lock(&m_lock);
        // Only the swap happens under the lock; the caller runs the returned functions with the
        // queue unlocked.
        entries.swap(m_entries);
    }
    std::vector<Apply> out;
    out.reserve(entries.size());
    for (Entry& entry : entries)
        out.push_back(std::move(entry.apply));
    return out;
}

int SettingsQueue::size() const
{
    QMutexLocker lock(&m_lock);
    return static_cast<int>(m_entries.size());
}

void SettingsQueue::close()
{
    std::vector<Entry> dropped;
    QMutexLocker lock(&m_lock);
    m_open = false;
    m_wake = nullptr;
    dropped.swap(m_entries);
    // The values (and what they hold) go after the lock is released.
    lock.unlock();
}

bool SettingsQueue::isOpen() const
{
    QMutexLocker lock(&m_lock);
    return m_open;
}
