/*
 * Interface for one SDR device shared by network clients. Channels are added and removed per
 * ClientAbstract pointer. The device reports its serial, model, address and port, its master
 * address, its access type and client count, and its transceiver ability, sample rates and preamp
 * values.
 */
#ifndef SDRHARDWAREABSTRACT_H
#define SDRHARDWAREABSTRACT_H

#include <QObject>
#include <QString>
#include <QVector>

#include "contractglobal.h"

class ClientAbstract;

class CONTRACT_EXPORT SdrHardwareAbstract : public QObject
{
    Q_OBJECT
public:
    // A fixed int underneath: any integer a client sends is a valid value.
    enum AccessType : int {
        // Any is -1, so it cannot clash with the positive access kinds.
        Any = -1,
        Receiver = 1,
        Device = 2
    };

    explicit SdrHardwareAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual bool addChannel(int value, ClientAbstract* client) = 0;
    virtual bool removeChannel(ClientAbstract* client) = 0;
    virtual QString serial() const = 0;
    virtual void setStop() = 0;
    virtual QString model() const = 0;
    virtual QString address() const = 0;
    virtual quint16 port() const = 0;
    virtual quint32 ipMaster() const = 0;
    virtual bool isHasMaster() const = 0;
    virtual AccessType accessType() const = 0;
    // Returned as quint8, so at most 255 clients can be reported.
    virtual quint8 clientCount() const = 0;
    virtual bool isTransceiver() const = 0;
    virtual QVector<float> sampleRates() const = 0;
    virtual QVector<int> preampList() const = 0;

signals:
    void disconnected();
};

#endif // SDRHARDWAREABSTRACT_H
