#include "desktopinterface.h"

#include <QDebug>

#include "bridgeabstract.h"
#include "guicontrol.h"
#include "guimanagerabstract.h"

DesktopInterface::DesktopInterface(QObject* parent)
    : PluginAbstract(parent)
{
}

DesktopInterface::~DesktopInterface()
{
    // The plug-in's code must not outlive its objects: whatever the event loop has not
    // deleted yet goes now, before the library can be unloaded.
    delete m_released.data();
    delete m_guiControl;
}

void DesktopInterface::initialize(BridgeAbstract& bridge)
{
    if (m_guiControl) {
        qWarning() << Q_FUNC_INFO << "Already initialized";
        return;
    }
    m_bridge = &bridge;
    m_guiControl = new GuiControl(bridge);
    GuiManagerAbstract* manager = bridge.guiManager();
    if (!manager) {
        qWarning() << Q_FUNC_INFO << "Pointer guiManager is null";
        return;
    }
    manager->addGui(m_guiControl);
}

void DesktopInterface::finalize()
{
    // The numbers are part of the record texts that log readers match on.
    if (!m_bridge) {
        qWarning() << Q_FUNC_INFO << 26 << "Pointer pBridge is null";
        return;
    }
    if (!m_guiControl) {
        qWarning() << Q_FUNC_INFO << 31 << "Pointer pGuiControl is null";
        return;
    }
    if (GuiManagerAbstract* manager = m_bridge->guiManager())
        manager->removeGui(m_guiControl);
    // The host finalizes while it handles the window's own quit request, or while the
    // window waits for a host search: deleting the window here would pull it from under
    // that call chain.
    m_released = m_guiControl;
    m_guiControl->release();
    m_guiControl = nullptr;
}
