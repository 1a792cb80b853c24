#ifndef CLIENTCONTAINER_H
#define CLIENTCONTAINER_H

#include <QSemaphore>
#include <QThread>
#include <atomic>

class BridgeAbstract;
class ClientContainerWorker;

// One client worker thread: its event loop, its worker with the clients and a 1 ms
// precise timer that runs the started clients. The thread starts with the object,
// which returns from its constructor only when the worker is ready for descriptors.
class ClientContainer : public QThread
{
    Q_OBJECT
public:
    ClientContainer(BridgeAbstract& bridge, QObject* parent = nullptr);
    // Ends the thread; its worker detaches and deletes every client first.
    ~ClientContainer() override;

    void addClient(qintptr socketDescriptor);
    void setBroadcastMessage(const QString& message);
    // Started clients; a momentary count, safe from any thread.
    int clientCount() const { return m_clientCount.load(); }
    // Whether the 1 ms tick runs: only while the worker has started or closed clients,
    // so an idle server sleeps.
    bool isTicking() const { return m_ticking.load(); }

signals:
    void newClient(qintptr socketDescriptor);
    void newBroadcastMessage(QString message);

protected:
    void run() override;

private slots:
    void process();

private:
    BridgeAbstract& m_bridge;
    ClientContainerWorker* m_worker = nullptr;
    std::atomic<int> m_clientCount{0};
    std::atomic<bool> m_ticking{false};
    QSemaphore m_ready;
};

#endif // CLIENTCONTAINER_H
