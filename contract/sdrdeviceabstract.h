/*
 * Interface for finding and opening SDR devices: searchAll runs a search, deviceList returns the
 * found descriptions, check tests one description and create returns a driver for it.
 */
#ifndef SDRDEVICEABSTRACT_H
#define SDRDEVICEABSTRACT_H

#include <QList>
#include <QObject>

#include "contractglobal.h"

class SdrDeviceInfoAbstract;
class SdrDriverAbstract;

class CONTRACT_EXPORT SdrDeviceAbstract : public QObject
{
    Q_OBJECT
public:
    explicit SdrDeviceAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void searchAll() = 0;
    virtual QList<SdrDeviceInfoAbstract*> deviceList() const = 0;
    virtual bool check(SdrDeviceInfoAbstract* info) = 0;
    virtual SdrDriverAbstract* create(SdrDeviceInfoAbstract* info) = 0;
};

#endif // SDRDEVICEABSTRACT_H
