#ifndef CLIENTGUARD_H
#define CLIENTGUARD_H

#include <QMutex>

class Client;

// A handle on a client for threads that do not own it. The client clears it first
// thing in its destructor; a use inside with() holds the client's destruction off
// until it returns, so a client never goes away in the middle of such a use.
//
// Keep the work inside with() short: the client's worker thread waits for it.
class ClientGuard
{
public:
    explicit ClientGuard(Client* client) : m_client(client) {}

    // Runs use(client) while the client lives; false when it is gone.
    template <typename Use>
    bool with(Use use)
    {
        QMutexLocker lock(&m_lock);
        if (!m_client)
            return false;
        use(m_client);
        return true;
    }

    // Called by the client as it is destroyed; waits for a use in progress.
    void clear()
    {
        QMutexLocker lock(&m_lock);
        m_client = nullptr;
    }

private:
    QMutex m_lock;
    Client* m_client;
};

#endif // CLIENTGUARD_H
