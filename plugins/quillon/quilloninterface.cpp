#include "quilloninterface.h"

#include <QDebug>

#include "bridgeabstract.h"
#include "devicemanagerabstract.h"
#include "sdrquillon.h"

QuillonInterface::QuillonInterface(QObject* parent) : PluginAbstract(parent) {}

// Only reached with a factory when the host never called finalize.
QuillonInterface::~QuillonInterface()
{
    delete m_factory;
}

void QuillonInterface::initialize(BridgeAbstract& bridge)
{
    // A second call replaces the first factory, unregistered first so that the
    // host never keeps a deleted one.
    if (m_factory && m_bridge && m_bridge->deviceManager())
        m_bridge->deviceManager()->removeDevice(m_factory);
    delete m_factory;
    m_bridge = &bridge;
    m_factory = new SdrQuillon();
    if (DeviceManagerAbstract* manager = bridge.deviceManager())
        manager->addDevice(m_factory);
}

void QuillonInterface::finalize()
{
    if (!m_bridge) {
        qWarning() << Q_FUNC_INFO << "Pointer pBridge is null";
        return;
    }
    if (!m_factory) {
        qWarning() << Q_FUNC_INFO << "Pointer pSdrFerrowM is null";
        return;
    }
    if (DeviceManagerAbstract* manager = m_bridge->deviceManager())
        manager->removeDevice(m_factory);
    delete m_factory;
    m_factory = nullptr;
}
