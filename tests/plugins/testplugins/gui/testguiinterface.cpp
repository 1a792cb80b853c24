/*
 * Logs each lifecycle step of a GUI test plug-in. Between initialize and finalize it keeps one
 * TestGui registered with the bridge's GUI manager. finalize logs first and then returns early
 * when no bridge or GUI is stored, so a finalize without initialize, or a second one, only writes
 * its log line.
 */
#include "testguiinterface.h"

#include "bridgeabstract.h"
#include "calllog.h"
#include "guimanagerabstract.h"
#include "testgui.h"

TestGuiInterface::TestGuiInterface(QObject* parent) : PluginAbstract(parent)
{
    CallLog::write(QStringLiteral("gui"), QStringLiteral("constructed"));
}

TestGuiInterface::~TestGuiInterface()
{
    CallLog::write(QStringLiteral("gui"), QStringLiteral("destroyed"));
}

void TestGuiInterface::initialize(BridgeAbstract& bridge)
{
    CallLog::write(QStringLiteral("gui"), QStringLiteral("initialize"));
    m_bridge = &bridge;
    m_gui = new TestGui(bridge);
    bridge.guiManager()->addGui(m_gui);
}

void TestGuiInterface::finalize()
{
    // Tells the test what the host had written by the time plug-ins are finalised.
    CallLog::write(QStringLiteral("gui"), QStringLiteral("finalize"),
        QStringLiteral("settings=") + CallLog::settingsOnDisk());
    if (!m_bridge || !m_gui)
        return;
    m_bridge->guiManager()->removeGui(m_gui);
    delete m_gui;
    // Clearing both pointers is what turns a repeated finalize into a no-op.
    m_gui = nullptr;
    m_bridge = nullptr;
}
