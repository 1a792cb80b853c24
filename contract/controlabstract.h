/*
 * Declares the control interface: it takes accepted socket descriptors as new clients, starts, and
 * stops with a bool result. It lists hardware either as objects or as a string for one access
 * type.
 */
#ifndef CONTROLABSTRACT_H
#define CONTROLABSTRACT_H

#include <QList>
#include <QObject>
#include <QString>

#include "contractglobal.h"
#include "sdrhardwareabstract.h"

class CONTRACT_EXPORT ControlAbstract : public QObject
{
    Q_OBJECT
public:
    explicit ControlAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void addClient(qintptr socketDescriptor) = 0;
    virtual void setStart() = 0;
    virtual bool setStop() = 0;
    virtual QString devicesList(SdrHardwareAbstract::AccessType type) const = 0;
    virtual QList<SdrHardwareAbstract*> sdrHardware() = 0;
};

#endif // CONTROLABSTRACT_H
