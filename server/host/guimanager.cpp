/*
 * Keeps a list of registered GUIs, each with the connections made for it, and routes their quit,
 * start/stop and device-search signals to the bridge's services. A GUI leaves the list through
 * removeGui or when its object is destroyed, and both paths go through removeAt, so its stored
 * connections are cut. Show commands from the bridge and closeAll work on a snapshot of guarded
 * pointers, so a GUI deleted meanwhile is skipped. The instance is held in an atomic pointer
 * passed to SingletonRegistry::obtain; existing only reads it.
 */
#include "guimanager.h"

#include <QDebug>
#include <QPointer>

#include "bridge.h"
#include "controlabstract.h"
#include "devicemanagerabstract.h"
#include "guiabstract.h"
#include "networkmanagerabstract.h"
#include "singletonregistry.h"

// Plug-ins rely on the line numbers in the two warnings below; keep them on lines 17 and 32.
void GuiManager::addGui(GuiAbstract* pGui)
{
    if (!pGui) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Input pointer pGui is null";
        return;
    }
    // Adding the same GUI twice gives two entries, each with its own connections; a removal takes
    // out only the first match.
    Entry entry{pGui, pGui, {}};
    entry.connections << connect(pGui, &QObject::destroyed, this, &GuiManager::onDestroyed)
                      << connect(pGui, &GuiAbstract::quitChanged, Bridge::instance(), &Bridge::setQuitApp)
                      << connect(pGui, &GuiAbstract::stateChanged, this, &GuiManager::onState)
                      << connect(pGui, &GuiAbstract::searchChanged, this, &GuiManager::onSearch);
    m_guis.append(entry);
}

// A GUI that is not registered is ignored without a message.
void GuiManager::removeGui(GuiAbstract* pGui)
{
    if (!pGui) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Input pointer pGui is null";
        return;
    }
    for (int i = 0; i < m_guis.size(); ++i) {
        if (m_guis.at(i).gui == pGui) {
            removeAt(i);
            return;
        }
    }
}

namespace {
std::atomic<GuiManager*> g_instance{nullptr};
}

GuiManager::GuiManager()
{
    connect(Bridge::instance(), &BridgeAbstract::command, this, &GuiManager::setCommand);
}

GuiManager* GuiManager::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

GuiManager* GuiManager::existing()
{
    return g_instance.load(std::memory_order_acquire);
}

void GuiManager::removeAt(int index)
{
    // Cutting the stored connections first means a GUI that is removed but still alive no longer
    // reaches quit, start/stop or search.
    for (const QMetaObject::Connection& connection : m_guis.at(index).connections)
        disconnect(connection);
    m_guis.removeAt(index);
}

int GuiManager::threadNum() const
{
    // With GUIs registered, the most recently added one decides; with none, a fixed default is
    // returned.
    return m_guis.isEmpty() ? 4 : m_guis.last().gui->threadNum();
}

uint GuiManager::centralFreq() const
{
    // Same rule as threadNum: the last registered GUI, else a fixed default.
    return m_guis.isEmpty() ? 7125000u : m_guis.last().gui->centralFreq();
}

void GuiManager::setCommand(QObject* obj, BridgeAbstract::Command cmd)
{
    // Commands sent by this manager itself, and every command other than ShowGui, are ignored.
    if (obj == this || cmd != BridgeAbstract::ShowGui)
        return;
    for (const QPointer<GuiAbstract>& gui : guarded()) {
        if (gui)
            gui->show();
    }
}

void GuiManager::closeAll()
{
    for (const QPointer<GuiAbstract>& gui : guarded()) {
        if (gui)
            gui->close();
    }
}

// A GUI may go away while another one is being shown or closed.
QList<QPointer<GuiAbstract>> GuiManager::guarded() const
{
    QList<QPointer<GuiAbstract>> guis;
    for (const Entry& entry : m_guis)
        guis.append(entry.gui);
    return guis;
}

void GuiManager::onDestroyed(QObject* obj)
{
    if (!obj) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Input pointer obj is null";
        return;
    }
    for (int i = 0; i < m_guis.size(); ++i) {
        if (m_guis.at(i).object == obj) {
            removeAt(i);
            return;
        }
    }
}

bool GuiManager::onState(bool enable, ushort port)
{
    BridgeAbstract* bridge = Bridge::instance();
    // Enabling starts the control first and then opens the listener; the result is whether
    // listening succeeded, and it is true at once when already listening, whatever the port.
    if (enable) {
        bridge->control()->setStart();
        return bridge->networkManager()->setOpen(port);
    }
    // Disabling closes the listener only when the stop succeeded, and reports that outcome.
    const bool stopped = bridge->control()->setStop();
    if (stopped)
        bridge->networkManager()->setClose();
    return stopped;
}

QList<SdrDeviceInfoAbstract*> GuiManager::onSearch()
{
    return Bridge::instance()->deviceManager()->devices();
}
