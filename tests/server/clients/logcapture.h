#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QList>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// Collects every Qt log message while it lives (from any thread); restores the
// previous handler after.
class LogCapture
{
public:
    struct Record {
        QtMsgType type;
        QString text;
    };

    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handler)) { records().clear(); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    static QList<Record>& records()
    {
        static QList<Record> list;
        return list;
    }
    static QMutex& lock()
    {
        static QMutex mutex;
        return mutex;
    }
    int count(QtMsgType type) const
    {
        QMutexLocker locker(&lock());
        int n = 0;
        for (const Record& r : records())
            n += r.type == type;
        return n;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker locker(&lock());
        records().append({type, text});
    }
    QtMessageHandler m_previous;
};

#endif // LOGCAPTURE_H
