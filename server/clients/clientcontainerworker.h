#ifndef CLIENTCONTAINERWORKER_H
#define CLIENTCONTAINERWORKER_H

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <atomic>

class BridgeAbstract;
class Client;

// Lives in one client worker thread and owns that thread's clients: makes them from
// accepted descriptors, attaches them to a device on "start", detaches them on "stop"
// and on disconnect, runs the started ones every tick and deletes closed ones.
class ClientContainerWorker : public QObject
{
    Q_OBJECT
public:
    // activeCount mirrors the number of started clients for other threads.
    ClientContainerWorker(BridgeAbstract& bridge, std::atomic<int>& activeCount, QObject* parent = nullptr);
    // Detaches every started client from its device before the clients go.
    ~ClientContainerWorker() override;

    void onNewClient(qintptr socketDescriptor);
    void onBroadcastMessage(const QString& message);
    // One tick: deletes closed clients, then processes every started one.
    void process();

    int activeCount() const { return m_active.size(); }
    int closedCount() const { return m_closed.size(); }

signals:
    // The started or closed clients changed.
    void workChanged();

public slots:
    void onStart(const QString& serial, int value);
    void onStop();
    void onDisconnected();

private:
    Client* senderClient() const;
    bool detach(Client* client);
    void updateCount();

    BridgeAbstract& m_bridge;
    std::atomic<int>& m_activeCount;
    QList<Client*> m_active;
    QList<Client*> m_closed;
    QList<Client*> m_inCall;
    QElapsedTimer m_trimClock;
};

#endif // CLIENTCONTAINERWORKER_H
