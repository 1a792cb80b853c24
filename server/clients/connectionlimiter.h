#ifndef CONNECTIONLIMITER_H
#define CONNECTIONLIMITER_H

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// Bounds the connections the server holds, in total and per remote address, so that
// idle sockets can never use up the process's descriptors and one host cannot lock
// everyone else out. Every accepted descriptor passes here first; the client that
// adopts it claims its place and gives it back when it goes. Safe from any thread.
class ConnectionLimiter
{
public:
    static ConnectionLimiter& instance();

    ConnectionLimiter();
    ConnectionLimiter(const ConnectionLimiter&) = delete;
    ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

    // Admits an accepted descriptor, or closes it at once (with a log line) when a
    // bound is reached.
    bool accept(qintptr socketDescriptor);
    // The client that adopts an admitted descriptor takes over its place; the result
    // (0 for a descriptor that did not pass here) goes back with release().
    quint64 claim(qintptr socketDescriptor);
    void release(quint64 place);
    // An admitted descriptor that will not be adopted (it is being closed).
    void drop(qintptr socketDescriptor);

    void setLimits(int total, int perAddress);
    int totalLimit() const;
    int perAddressLimit() const;
    int count() const;
    int count(const QHostAddress& address) const;

    // The bounds that leave room under the process's descriptor limit for devices,
    // plug-ins, threads and files.
    static int defaultTotal();
    static int defaultPerAddress(int total);

private:
    struct Place {
        quint64 id = 0;
        QString address;
    };
    void releaseLocked(const QString& address);

    mutable QMutex m_lock;
    int m_total;
    int m_perAddress;
    int m_count = 0;
    quint64 m_nextId = 1;
    QHash<QString, int> m_perAddressCount;
    QHash<qintptr, Place> m_unclaimed;
    QHash<quint64, QString> m_claimed;
    QElapsedTimer m_logClock;
    int m_unlogged = 0;
};

#endif // CONNECTIONLIMITER_H
