#include "singletonregistry.h"

SingletonRegistry& SingletonRegistry::self()
{
    static SingletonRegistry registry;
    return registry;
}

SingletonRegistry::~SingletonRegistry()
{
    destroyAll();
}

void SingletonRegistry::destroyAll()
{
    SingletonRegistry& registry = self();
    for (;;) {
        std::function<void()> destroy;
        {
            QMutexLocker lock(&registry.m_mutex);
            if (registry.m_destroyers.empty())
                return;
            destroy = std::move(registry.m_destroyers.back());
            registry.m_destroyers.pop_back();
        }
        // Outside the lock: a destructor may still ask for a service made earlier.
        destroy();
    }
}
