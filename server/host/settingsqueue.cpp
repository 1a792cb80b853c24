#include "settingsqueue.h"

#include <algorithm>

SettingsQueue::SettingsQueue(Wake wake) : m_wake(std::move(wake))
{
}

int SettingsQueue::put(int key, int tag, Apply apply)
{
    QMutexLocker lock(&m_lock);
    if (!m_open)
        return -1;
    int replaced = -1;
    const auto same = std::find_if(m_entries.begin(), m_entries.end(), [key](const Entry& e) { return e.key == key; });
    if (same != m_entries.end()) {
        replaced = same->tag;
        m_entries.erase(same);
    }
    const bool wasEmpty = m_entries.empty();
    m_entries.push_back(Entry{key, tag, std::move(apply)});
    if (wasEmpty && m_wake)
        m_wake();
    return replaced;
}

std::vector<SettingsQueue::Apply> SettingsQueue::take()
{
    std::vector<Entry> entries;
    {
        QMutexLocker lock(&m_lock);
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
