/*
 * A QTcpServer-derived interface: setOpen takes a port and returns success, setClose ends the
 * service and isOpen reports the state.
 */
#ifndef NETWORKMANAGERABSTRACT_H
#define NETWORKMANAGERABSTRACT_H

#include <QTcpServer>

#include "contractglobal.h"

class CONTRACT_EXPORT NetworkManagerAbstract : public QTcpServer
{
    Q_OBJECT
public:
    explicit NetworkManagerAbstract(QObject* parent = nullptr) : QTcpServer(parent) {}

    virtual bool isOpen() const = 0;
    virtual bool setOpen(quint16 port) = 0;
    virtual void setClose() = 0;
};

#endif // NETWORKMANAGERABSTRACT_H
