#ifndef REGISTRYLOCK_H
#define REGISTRYLOCK_H

#include <QReadWriteLock>

// Keeps device bindings alive while client worker threads use them. A worker holds it
// for reading from the moment it copies the registry's list until its last call on a
// binding has returned (attach and detach run nested event loops, so reads are
// recursive). The registry deletes a binding only when it can take it for writing,
// and never waits for it: it tries again later, so it can never block on a worker
// that is itself waiting for the main thread.
class RegistryLock
{
public:
    static QReadWriteLock& instance();

    RegistryLock() = delete;
};

#endif // REGISTRYLOCK_H
