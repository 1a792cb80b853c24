/*
 * Hands out one process-wide recursive read-write lock, created on first use.
 */
#include "registrylock.h"

QReadWriteLock& RegistryLock::instance()
{
    static QReadWriteLock lock(QReadWriteLock::Recursive);
    return lock;
}
