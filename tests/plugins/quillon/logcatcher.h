/*
 * Routes every Qt message into a list for as long as the catcher lives, so tests can count the
 * lines that contain a given text. A single static pointer names the active catcher, and the
 * handler locks that catcher's mutex, so messages from other threads are also kept.
 */
#ifndef LOGCATCHER_H
#define LOGCATCHER_H

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every Qt message (from any thread) while it lives. One at a time.
class LogCatcher
{
public:
    LogCatcher()
    {
        current() = this;
        m_previous = qInstallMessageHandler(&LogCatcher::handler);
    }
    ~LogCatcher()
    {
        // Restores the previous handler before clearing the pointer, so no message arrives at a
        // handler for a catcher that is gone.
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QStringList messages() const
    {
        QMutexLocker lock(&m_lock);
        return m_messages;
    }
    int count(const QString& part) const { return messages().filter(part).size(); }
    void clear()
    {
        QMutexLocker lock(&m_lock);
        m_messages.clear();
    }

private:
    static LogCatcher*& current()
    {
        static LogCatcher* catcher = nullptr;
        return catcher;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        if (LogCatcher* c = current()) {
            QMutexLocker lock(&c->m_lock);
            c->m_messages << text;
        }
    }

    mutable QMutex m_lock;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};

#endif // LOGCATCHER_H
