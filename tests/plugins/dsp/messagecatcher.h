#ifndef MESSAGECATCHER_H
#define MESSAGECATCHER_H

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every Qt message while it lives, so tests can check the exact warning a
// block writes. Only one may exist at a time.
class MessageCatcher
{
public:
    MessageCatcher()
    {
        instance() = this;
        m_previous = qInstallMessageHandler(&MessageCatcher::handler);
    }
    ~MessageCatcher()
    {
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }

    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_messages.clear();
    }
    int count() const { return messages().size(); }
    QString last() const
    {
        const QStringList all = messages();
        return all.isEmpty() ? QString() : all.last();
    }

private:
    static MessageCatcher*& instance()
    {
        static MessageCatcher* current = nullptr;
        return current;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        if (MessageCatcher* c = instance()) {
            QMutexLocker lock(&c->m_mutex);
            c->m_messages << text;
        }
    }

    mutable QMutex m_mutex;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};

// The text after the signature and the line number: "<signature> <line> <rest>".
inline bool warnsWith(const QString& message, const QString& signature, const QString& rest)
{
    if (!message.startsWith(signature + ' '))
        return false;
    const QString tail = message.mid(signature.size() + 1);
    const int space = tail.indexOf(' ');
    bool isNumber = false;
    tail.left(space).toInt(&isNumber);
    return isNumber && tail.mid(space + 1) == rest;
}

#endif // MESSAGECATCHER_H
