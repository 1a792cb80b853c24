/*
 * Shared plug-in body for the device plug-ins: initialize creates a family of the plug-in's name
 * and registers it, and finalize logs the settings on disk and unregisters it.
 */
#include "testdeviceplugin.h"

#include "bridgeabstract.h"
#include "calllog.h"
#include "devicemanagerabstract.h"
#include "testdevicefamily.h"

TestDevicePlugin::TestDevicePlugin(const QString& name, QObject* parent) : PluginAbstract(parent), m_name(name)
{
    CallLog::write(m_name, QStringLiteral("constructed"));
}

TestDevicePlugin::~TestDevicePlugin()
{
    CallLog::write(m_name, QStringLiteral("destroyed"));
}

void TestDevicePlugin::initialize(BridgeAbstract& bridge)
{
    CallLog::write(m_name, QStringLiteral("initialize"));
    m_bridge = &bridge;
    // Parented to the plug-in, so it is destroyed with it rather than in finalize.
    m_family = new TestDeviceFamily(m_name, this);
    bridge.deviceManager()->addDevice(m_family);
}

void TestDevicePlugin::finalize()
{
    CallLog::write(m_name, QStringLiteral("finalize"), QStringLiteral("settings=") + CallLog::settingsOnDisk());
    if (!m_bridge || !m_family)
        return;
    m_bridge->deviceManager()->removeDevice(m_family);
    m_bridge = nullptr;
}
