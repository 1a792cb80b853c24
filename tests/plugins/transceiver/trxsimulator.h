#ifndef TRXSIMULATOR_H
#define TRXSIMULATOR_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QVector>

// The transceiver simulator (tools/sim/valkor-sim) as a child process in the test
// LAN's radio namespace (trxlan.sh), driven over its standard input and output.
class TrxSimulator
{
public:
    struct Datagram {
        double time = 0; // seconds, wall clock (kernel arrival time for requests)
        QByteArray data;
    };

    // `devices`: "Model@address:port" each.
    explicit TrxSimulator(const QStringList& devices);
    ~TrxSimulator();

    bool isReady() const { return m_ready; }
    QString error() const { return m_error; }

    QJsonObject command(QJsonObject request);
    // An answer fault (drop, delay, duplicate, corrupt, truncate, wrong_address, fail,
    // recode) for the given command codes (all when empty), `count` times (-1: always).
    // "lose" loses the request itself. The first `skip` matching datagrams pass.
    void fault(const QString& kind, const QVector<int>& codes = {}, int count = -1,
               const QJsonValue& value = QJsonValue(), int skip = 0, int device = 0);
    void clear(int device = 0);
    void set(const QString& field, const QJsonValue& value, int device = 0);
    QJsonObject state(int device = 0);
    // Requests that reached the device, optionally only those of one command code.
    QVector<Datagram> received(int code = -1, int device = 0);
    // Answers the device sent.
    QVector<Datagram> sent(int code = -1, int device = 0);

private:
    QVector<Datagram> log(const QString& direction, int code, int device);
    QByteArray readLine(int timeoutMs);

    QProcess m_process;
    bool m_ready = false;
    QString m_error;
};

#endif // TRXSIMULATOR_H
