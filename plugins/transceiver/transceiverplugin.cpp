/*
 * Binds one transceiver factory to the host's device manager: initialize creates it as a child of
 * the plugin and registers it, and finalize unregisters it, or only warns when there is no bridge
 * or no factory yet.
 */
#include "transceiverplugin.h"

#include <QDebug>

#include "bridgeabstract.h"
#include "devicemanagerabstract.h"
#include "modelprofile.h"
#include "transceiverfactory.h"

TransceiverPlugin::TransceiverPlugin(QObject* parent) : PluginAbstract(parent) {}

void TransceiverPlugin::initialize(BridgeAbstract& bridge)
{
    m_bridge = &bridge;
    m_factory = new TransceiverFactory(this);
    m_bridge->deviceManager()->addDevice(m_factory);
}

void TransceiverPlugin::finalize()
{
    const QByteArray function =
        QStringLiteral("virtual void %1::finalize()").arg(QLatin1String(ModelProfile::interfaceClass)).toLatin1();
    if (!m_bridge) {
        qWarning() << function.constData() << __LINE__ << "Pointer pBridge is null";
        return;
    }
    if (!m_factory) {
        qWarning() << function.constData() << __LINE__ << ModelProfile::missingDeviceWarning;
        return;
    }
    m_bridge->deviceManager()->removeDevice(m_factory);
}
