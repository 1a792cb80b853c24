#include "fakereceiver.h"

#include <QElapsedTimer>
#include <QThread>

#include "ferrowpackets.h"

// The thread is started last, once port, peer and script exist, because m_thread is declared after
// them in the class.
FakeReceiver::FakeReceiver(Script script)
    : m_port(UdpPeer::freePort())
    , m_peer(QStringLiteral("127.0.0.2"), m_port)
    , m_script(std::move(script))
    , m_thread([this] { loop(); })
{
}

FakeReceiver::~FakeReceiver()
{
    m_running = false;
    m_thread.join();
}

void FakeReceiver::setScript(Script script)
{
    QMutexLocker lock(&m_lock);
    m_script = std::move(script);
}

QList<FakeReceiver::Request> FakeReceiver::requests() const
{
    QMutexLocker lock(&m_lock);
    return m_requests;
}

QList<QByteArray> FakeReceiver::requestsWithCode(std::uint16_t code) const
{
    QList<QByteArray> out;
    for (const Request& r : requests()) {
        if (TestPackets::code(r.data) == code)
            out.append(r.data);
    }
    return out;
}

void FakeReceiver::send(const QByteArray& datagram)
{
    m_peer.sendTo(QStringLiteral("127.0.0.1"), m_port, datagram);
}

bool FakeReceiver::waitForRequests(int count, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    while (requests().size() < count) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(2);
    }
    return true;
}

QList<QByteArray> FakeReceiver::echo(const QByteArray& request, int)
{
    return {TestPackets::reply(TestPackets::code(request))};
}

void FakeReceiver::loop()
{
    QElapsedTimer clock;
    clock.start();
    while (m_running) {
        QByteArray request;
        if (!m_peer.receive(request, 5))
            continue;
        QList<QByteArray> answers;
        {
            QMutexLocker lock(&m_lock);
            m_requests.append({request, clock.elapsed()});
            // These counts are never reset, so a newly set script sees numbers that carry on from
            // earlier requests of the same code.
            const int transmission = ++m_transmissions[TestPackets::code(request)];
            if (m_script)
                answers = m_script(request, transmission);
        }
        for (const QByteArray& answer : answers)
            send(answer);
    }
}
