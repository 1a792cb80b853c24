#ifndef SINGLEINSTANCE_H
#define SINGLEINSTANCE_H

#include <QLockFile>
#include <QString>
#include <memory>

// Tells whether another instance of the program runs for this user: the first
// instance holds a lock file in the user's runtime folder for its whole life. A lock
// left behind by a process that no longer exists is taken over.
class SingleInstance
{
public:
    explicit SingleInstance(const QString& name);
    ~SingleInstance();

    bool isRunning() const { return m_running; }
    QString lockFileName() const { return m_fileName; }

    static QString defaultLockFileName(const QString& name);

private:
    QString m_fileName;
    std::unique_ptr<QLockFile> m_lock;
    bool m_running = false;
};

#endif // SINGLEINSTANCE_H
