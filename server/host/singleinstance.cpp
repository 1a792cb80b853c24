/*
 * Holds a QLockFile for this object's whole life, in the user's runtime folder, or in the temp
 * folder with the user id in its name when there is none.
 */
#include "singleinstance.h"

#include <QDir>
#include <QStandardPaths>
#include <unistd.h>

SingleInstance::SingleInstance(const QString& name)
    : m_fileName(defaultLockFileName(name)), m_lock(new QLockFile(m_fileName))
{
    // Only a live holder counts: never age a lock out while its owner runs.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0))
        m_running = m_lock->error() == QLockFile::LockFailedError;
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultLockFileName(const QString& name)
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        return QDir::tempPath() + QStringLiteral("/%1-%2.lock").arg(name).arg(::getuid());
    return dir + QLatin1Char('/') + name + QStringLiteral(".lock");
}
