/*
 * Read-only description of one SDR device as pure virtual getters: model, serial, network address
 * and port, receiver count, sample rates and preamp values.
 */
#ifndef SDRDEVICEINFOABSTRACT_H
#define SDRDEVICEINFOABSTRACT_H

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QVector>

#include "contractglobal.h"

class CONTRACT_EXPORT SdrDeviceInfoAbstract : public QObject
{
    Q_OBJECT
public:
    // Int-backed with fixed values, so a Type can be stored or compared as a plain 0 or 1.
    enum Type : int {
        Receiver = 0,
        Transceiver = 1
    };

    explicit SdrDeviceInfoAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual QString model() const = 0;
    virtual Type type() const = 0;
    virtual QString serial() const = 0;
    virtual QHostAddress address() const = 0;
    virtual quint16 port() const = 0;
    virtual int rxCount() const = 0;
    virtual QVector<float> sampleRates() const = 0;
    virtual QVector<int> preampList() const = 0;
};

#endif // SDRDEVICEINFOABSTRACT_H
