#ifndef NETWORKMANAGER_H
#define NETWORKMANAGER_H

#include "networkmanagerabstract.h"

// The TCP listener: hands every accepted socket descriptor to the device registry.
class NetworkManager : public NetworkManagerAbstract
{
    Q_OBJECT
public:
    static NetworkManager* instance();

    ~NetworkManager() override;

    bool isOpen() const override;
    bool setOpen(quint16 port) override;
    void setClose() override;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    friend class SingletonRegistry;
    NetworkManager() = default;
};

#endif // NETWORKMANAGER_H
