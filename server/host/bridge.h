/*
 * Declares the Bridge singleton: a BridgeAbstract whose getters return the host's managers and
 * whose quit slot is passed on as the quitChanged signal.
 */
#ifndef BRIDGE_H
#define BRIDGE_H

#include "bridgeabstract.h"

// The one object through which plug-ins reach the host's services.
class Bridge : public BridgeAbstract
{
    Q_OBJECT
public:
    static Bridge* instance();

    GuiManagerAbstract* guiManager() override;
    DeviceManagerAbstract* deviceManager() override;
    CodecManagerAbstract* codecManager() override;
    NetworkManagerAbstract* networkManager() override;
    DspManagerAbstract* dspManager() override;
    SettingsAbstract* settings() override;
    ControlAbstract* control() override;

public slots:
    void setQuitApp() override;

signals:
    void quitChanged();

private:
    friend class SingletonRegistry;
    // Private, so that other code gets the object only through instance().
    Bridge() = default;
};

#endif // BRIDGE_H
