#ifndef GUIABSTRACT_H
#define GUIABSTRACT_H

#include <QList>
#include <QObject>

#include "contractglobal.h"

class SdrDeviceInfoAbstract;

class CONTRACT_EXPORT GuiAbstract : public QObject
{
    Q_OBJECT
public:
    explicit GuiAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void close() = 0;
    virtual int threadNum() const = 0;
    virtual uint centralFreq() const = 0;

signals:
    void quitChanged();
    // The host answers over a direct connection: true when the listener listens
    // (enable) or the service stopped (!enable).
    bool stateChanged(bool enable, ushort port);
    // The host answers with the devices it found.
    QList<SdrDeviceInfoAbstract*> searchChanged();
};

#endif // GUIABSTRACT_H
