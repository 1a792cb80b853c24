#ifndef DESKTOPINTERFACE_H
#define DESKTOPINTERFACE_H

#include <QPointer>

#include "pluginabstract.h"

class GuiControl;

// Root object of the Desktop plug-in: builds the operator's window and registers it
// with the host's GUI manager.
class DesktopInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "desktop.json")
    Q_INTERFACES(PluginAbstract)

public:
    explicit DesktopInterface(QObject* parent = nullptr);
    ~DesktopInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

    GuiControl* guiControl() const { return m_guiControl; }

private:
    GuiControl* m_guiControl = nullptr;
    BridgeAbstract* m_bridge = nullptr;
    // A GUI object released by finalize and not yet deleted by the event loop.
    QPointer<GuiControl> m_released;
};

#endif // DESKTOPINTERFACE_H
