#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QList>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// Collects every Qt log message while it lives (from any thread); restores the
// previous handler after. Worker threads may log while a test reads: every access
// to the record list takes the lock, and a test reads a copy.
class LogCapture
{
public:
    struct Record {
        QtMsgType type;
        QString text;
    };

    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handler)) { clear(); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    static QList<Record> records()
    {
        QMutexLocker locker(&lock());
        return storage();
    }
    static void clear()
    {
        QMutexLocker locker(&lock());
        storage().clear();
    }
    int count(QtMsgType type) const
    {
        int n = 0;
        for (const Record& r : records())
            n += r.type == type;
        return n;
    }

private:
    static QList<Record>& storage()
    {
        static QList<Record> list;
        return list;
    }
    static QMutex& lock()
    {
        static QMutex mutex;
        return mutex;
    }
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker locker(&lock());
        storage().append({type, text});
    }
    QtMessageHandler m_previous;
};

#endif // LOGCAPTURE_H
