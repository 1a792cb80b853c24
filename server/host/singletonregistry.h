#ifndef SINGLETONREGISTRY_H
#define SINGLETONREGISTRY_H

#include <QRecursiveMutex>
#include <atomic>
#include <functional>
#include <vector>

// Keeps the host's process-wide services and tears them down in reverse order of
// creation. The program calls destroyAll() while the application object still
// exists, so services that own threads, sockets or timers end inside a working Qt;
// whatever is left at process exit is destroyed then, in the same order.
class SingletonRegistry
{
public:
    // The one object of T, made on first use; thread-safe.
    template <typename T>
    static T* obtain(std::atomic<T*>& slot)
    {
        if (T* existing = slot.load(std::memory_order_acquire))
            return existing;
        SingletonRegistry& registry = self();
        // Recursive: a service's constructor may ask for another service.
        QMutexLocker lock(&registry.m_mutex);
        if (T* existing = slot.load(std::memory_order_acquire))
            return existing;
        T* created = new T;
        slot.store(created, std::memory_order_release);
        registry.m_destroyers.push_back([&slot] { delete slot.exchange(nullptr); });
        return created;
    }

    static void destroyAll();

private:
    SingletonRegistry() = default;
    ~SingletonRegistry();
    static SingletonRegistry& self();

    QRecursiveMutex m_mutex;
    std::vector<std::function<void()>> m_destroyers;
};

#endif // SINGLETONREGISTRY_H
