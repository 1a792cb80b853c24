#ifndef CLIENTSTORAGE_H
#define CLIENTSTORAGE_H

#include <QList>
#include <QObject>
#include <QTimer>

class BridgeAbstract;
class ClientContainer;

// The pool of client worker threads. Places each accepted connection: a new worker
// thread per connection while there are fewer than the machine's hardware threads,
// then the worker with the fewest started clients, if it holds fewer than the GUI's
// thread number. Once a second it tells every started client how many are started.
class ClientStorage : public QObject
{
    Q_OBJECT
public:
    // hardwareThreads < 0: the machine's count (std::thread::hardware_concurrency).
    ClientStorage(BridgeAbstract& bridge, QObject* parent = nullptr, int hardwareThreads = -1);
    ~ClientStorage() override;

    void addClient(qintptr socketDescriptor);

    // Closes a descriptor that will not be served, so that the peer does not hang.
    static void refuse(qintptr socketDescriptor);

    int containerCount() const { return m_pool.size(); }
    ClientContainer* container(int index) const { return m_pool.value(index); }

private slots:
    void onClientCount();

private:
    BridgeAbstract& m_bridge;
    int m_hardwareThreads;
    QList<ClientContainer*> m_pool;
    quint32 m_total = 0;
    QTimer m_countTimer;
};

#endif // CLIENTSTORAGE_H
