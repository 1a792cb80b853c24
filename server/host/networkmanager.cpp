/*
 * Listens for TCP connections on any address and passes each socket descriptor that the connection
 * limiter accepts to the bridge's control.
 */
#include "networkmanager.h"

#include "bridge.h"
#include "connectionlimiter.h"
#include "controlabstract.h"
#include "singletonregistry.h"

namespace {
std::atomic<NetworkManager*> g_instance{nullptr};
}

NetworkManager* NetworkManager::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

NetworkManager::~NetworkManager()
{
    setClose();
}

bool NetworkManager::isOpen() const
{
    return isListening();
}

bool NetworkManager::setOpen(quint16 port)
{
    // Already listening counts as success, even when port differs from the one in use.
    if (isListening())
        return true;
    return listen(QHostAddress::Any, port);
}

void NetworkManager::setClose()
{
    // Closing when not listening does nothing, so the destructor and repeated calls need no check.
    if (isListening())
        close();
}

void NetworkManager::incomingConnection(qintptr socketDescriptor)
{
    // Beyond the connection bounds a connection is closed before it costs anything.
    if (ConnectionLimiter::instance().accept(socketDescriptor))
        Bridge::instance()->control()->addClient(socketDescriptor);
}
