#ifndef FAKERECEIVER_H
#define FAKERECEIVER_H

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "udppeer.h"

// A scripted receiver on 127.0.0.2 for command tests: it records every request and
// answers with whatever the script returns for the request and for how many times
// a request with that code has arrived so far (1 for the first).
class FakeReceiver
{
public:
    using Script = std::function<QList<QByteArray>(const QByteArray& request, int transmission)>;

    struct Request {
        QByteArray data;
        qint64 ms;
    };

    explicit FakeReceiver(Script script = {});
    ~FakeReceiver();

    std::uint16_t port() const { return m_port; }
    bool isBound() const { return m_peer.isBound(); }
    void setScript(Script script);
    QList<Request> requests() const;
    QList<QByteArray> requestsWithCode(std::uint16_t code) const;
    void send(const QByteArray& datagram);
    bool waitForRequests(int count, int timeoutMs) const;

    // Answers every request with an empty reply of its own code.
    static QList<QByteArray> echo(const QByteArray& request, int);

private:
    void loop();

    const std::uint16_t m_port;
    UdpPeer m_peer;
    mutable QMutex m_lock;
    Script m_script;
    QList<Request> m_requests;
    std::map<std::uint16_t, int> m_transmissions;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

#endif // FAKERECEIVER_H
