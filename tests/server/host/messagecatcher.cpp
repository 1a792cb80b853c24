/*
 * Captures Qt messages for tests by installing a process-wide handler while a MessageCatcher
 * lives. The handler appends the type and text of each message to the current catcher, and the
 * destructor puts back the handler it replaced.
 */
#include "messagecatcher.h"

namespace {
MessageCatcher* g_catcher = nullptr;
// Guards g_catcher and the handler swap together, so a message from another thread cannot reach a
// catcher that is being destroyed.
QMutex g_catcherLock;
}

MessageCatcher::MessageCatcher()
{
    QMutexLocker lock(&g_catcherLock);
    g_catcher = this;
    m_previous = qInstallMessageHandler(&MessageCatcher::handler);
}

MessageCatcher::~MessageCatcher()
{
    QMutexLocker lock(&g_catcherLock);
    qInstallMessageHandler(m_previous);
    g_catcher = nullptr;
}

void MessageCatcher::handler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    Q_UNUSED(context)
    QMutexLocker lock(&g_catcherLock);
    if (!g_catcher)
        return;
    // The lock order is always the global lock first, then the catcher's own lock; messages()
    // takes only the second.
    QMutexLocker own(&g_catcher->m_lock);
    g_catcher->m_messages.append(qMakePair(type, msg));
}

QList<QPair<QtMsgType, QString>> MessageCatcher::messages() const
{
    QMutexLocker lock(&m_lock);
    return m_messages;
}

QStringList MessageCatcher::texts(QtMsgType type) const
{
    QStringList out;
    for (const auto& message : messages()) {
        if (message.first == type)
            out << message.second;
    }
    return out;
}
