/*
 * Declares the hub through which code reaches every manager, the settings and the control. It also
 * holds a command signal and a device-name map that several threads share.
 */
#ifndef BRIDGEABSTRACT_H
#define BRIDGEABSTRACT_H

#include <QJsonObject>
#include <QMutex>
#include <QObject>

#include "contractglobal.h"

class GuiManagerAbstract;
class DeviceManagerAbstract;
class CodecManagerAbstract;
class NetworkManagerAbstract;
class DspManagerAbstract;
class SettingsAbstract;
class ControlAbstract;

class CONTRACT_EXPORT BridgeAbstract : public QObject
{
    Q_OBJECT
public:
    enum Command : int {
        ShowGui = 6
    };

    explicit BridgeAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual GuiManagerAbstract* guiManager() = 0;
    virtual DeviceManagerAbstract* deviceManager() = 0;
    virtual CodecManagerAbstract* codecManager() = 0;
    virtual NetworkManagerAbstract* networkManager() = 0;
    virtual DspManagerAbstract* dspManager() = 0;
    virtual SettingsAbstract* settings() = 0;
    virtual ControlAbstract* control() = 0;

    void setDevicesName(const QJsonObject& names);
    // Client worker threads read the names while the main thread may rename a device.
    QJsonObject devicesNameCopy() const;

public slots:
    // By default this only re-emits command with the same sender and command.
    virtual void setCommand(QObject* sender, BridgeAbstract::Command cmd) { emit command(sender, cmd); }
    virtual void setQuitApp() = 0;

signals:
    void command(QObject* sender, BridgeAbstract::Command cmd);
    void devicesNameChanged(QJsonObject names);

public:
    // Written only through setDevicesName (main thread); other threads use devicesNameCopy().
    QJsonObject devicesName;

private:
    // Mutable so that the const devicesNameCopy can still lock it.
    mutable QMutex m_devicesNameLock;
};

#endif // BRIDGEABSTRACT_H
