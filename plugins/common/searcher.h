#ifndef SEARCHER_H
#define SEARCHER_H

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>

#include <atomic>

#include "discoveryprofile.h"
#include "receiver.h"

class QUdpSocket;

// One network search in a thread of its own: broadcasts the discovery request to
// the devices' port on every IPv4 broadcast address of the machine, collects the
// answers for 300 ms and keeps each sound answer of the profile's model.
// `QThread::finished` tells the owner that `deviceList()` holds the new result.
//
// The search socket is bound to a free port chosen by the system, never to the
// devices' port 50001: an opened device's command link and a DDC receiver's
// stream hold that port on this machine, and a second socket sharing it would take
// their unicast datagrams away. Devices answer to the request's source port (a
// search that cannot have 50001 binds a port below it and is answered there), so
// the answers reach the search socket while the open links keep theirs, and a
// search finds open, streaming and busy devices alike.
//
// A device is listed at the address its answer names, not at the answer's sender:
// a radio with a second address of its own, or one that answers from another
// interface, names the address its command port listens on.
class Searcher : public QThread
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 50001;
    static constexpr int windowMs = 300;
    // Bounds against a flood of answers: records kept and datagrams read per search.
    static constexpr int maxRecords = 64;
    static constexpr int maxDatagrams = 1024;

    explicit Searcher(const DiscoveryProfile& profile, QObject* parent = nullptr);
    ~Searcher() override;

    // Starts a search of devices listening on `port`; returns at once. While a
    // search runs a further request is ignored: the running one delivers its result.
    void search(quint16 port = defaultPort);
    // The result of the last finished search. The profile's second revision waits
    // for a running search first.
    QList<Receiver> deviceList() const;
    // A blocking search: the record of `serial`, else the first record found,
    // else an empty record.
    Receiver searchCurrent(const QString& serial, quint16 port = defaultPort);

    // Requests go to these addresses instead of the broadcast addresses of the
    // machine's interfaces (an empty list restores the broadcast).
    void setTargets(const QList<QHostAddress>& targets);
    const DiscoveryProfile& profile() const { return m_profile; }

protected:
    void run() override;

private:
    QList<QHostAddress> destinations() const;
    void sendRequest(QUdpSocket& socket, quint16 port) const;
    // What one search has gathered so far.
    struct Gathered {
        QList<Receiver> found;
        int datagrams = 0;
        bool otherSenderNoted = false; // one log line per search is enough
    };

    void readAnswers(QUdpSocket& socket, Gathered& gathered) const;
    void noteOtherSender(Gathered& gathered, const QHostAddress& sender, const Receiver& record) const;
    void addRecord(QList<Receiver>& found, const Receiver& record) const;

    const DiscoveryProfile m_profile;
    std::atomic<quint16> m_port {defaultPort};
    std::atomic<bool> m_abort {false};
    mutable QMutex m_lock; // guards m_result and m_targets
    QList<Receiver> m_result;
    QList<QHostAddress> m_targets;
};

#endif // SEARCHER_H
