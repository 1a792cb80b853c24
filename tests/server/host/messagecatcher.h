#ifndef MESSAGECATCHER_H
#define MESSAGECATCHER_H

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the Qt messages issued while it lives (any thread), instead of printing them.
class MessageCatcher
{
public:
    MessageCatcher();
    ~MessageCatcher();

    QList<QPair<QtMsgType, QString>> messages() const;
    QStringList texts(QtMsgType type) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

    QtMessageHandler m_previous;
    mutable QMutex m_lock;
    QList<QPair<QtMsgType, QString>> m_messages;
};

#endif // MESSAGECATCHER_H
