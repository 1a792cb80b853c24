/*
 * Declares the device registry: devices are added and removed, their descriptions listed, and
 * createDriver builds a driver for one description.
 */
#ifndef DEVICEMANAGERABSTRACT_H
#define DEVICEMANAGERABSTRACT_H

#include <QList>
#include <QObject>

#include "contractglobal.h"

class SdrDeviceAbstract;
class SdrDeviceInfoAbstract;
class SdrDriverAbstract;

class CONTRACT_EXPORT DeviceManagerAbstract : public QObject
{
    Q_OBJECT
public:
    explicit DeviceManagerAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void addDevice(SdrDeviceAbstract* pDevice) = 0;
    virtual void removeDevice(SdrDeviceAbstract* pDevice) = 0;
    virtual SdrDriverAbstract* createDriver(SdrDeviceInfoAbstract* info) = 0;
    virtual QList<SdrDeviceInfoAbstract*> devices() = 0;
};

#endif // DEVICEMANAGERABSTRACT_H
