/*
 * FerrowDDCInterface creates the FerrowDDC device factory when the host initialises the plug-in
 * and registers it with the bridge's device manager. finalize unregisters the factory, and the
 * destructor deletes it.
 */
#include "ferrowddcinterface.h"

#include <QDebug>

#include "bridgeabstract.h"
#include "devicemanagerabstract.h"
#include "sdrferrowddc.h"

FerrowDDCInterface::FerrowDDCInterface(QObject* parent)
    : PluginAbstract(parent)
{
}

// The factory belongs to the plug-in object and goes with it.
FerrowDDCInterface::~FerrowDDCInterface()
{
    delete m_sdrFerrowDDC;
}

void FerrowDDCInterface::initialize(BridgeAbstract& bridge)
{
    m_bridge = &bridge;
    // A repeated initialize reuses the same factory and adds it again.
    if (!m_sdrFerrowDDC)
        m_sdrFerrowDDC = new SdrFerrowDDC();
    if (DeviceManagerAbstract* manager = bridge.deviceManager())
        manager->addDevice(m_sdrFerrowDDC);
}

void FerrowDDCInterface::finalize()
{
    // finalize before any initialize only warns.
    if (!m_bridge) {
        qWarning() << Q_FUNC_INFO << 22 << "Pointer pBridge is null";
        return;
    }
    if (!m_sdrFerrowDDC) {
        qWarning() << Q_FUNC_INFO << 27 << "Pointer pSdrFerrowDDC is null";
        return;
    }
    if (DeviceManagerAbstract* manager = m_bridge->deviceManager())
        manager->removeDevice(m_sdrFerrowDDC);
}
