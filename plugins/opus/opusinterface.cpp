/*
 * Plug-in entry point. initialize stores the bridge, creates the codec once and registers it with
 * the bridge's codec manager. finalize unregisters the codec and deletes it, so a later initialize
 * builds a fresh one.
 */
#include "opusinterface.h"

#include <QDebug>

#include "bridgeabstract.h"
#include "codecmanagerabstract.h"
#include "opuscodec.h"

OpusInterface::OpusInterface(QObject* parent) : PluginAbstract(parent) {}

// Only reached with a codec when the host never called finalize.
OpusInterface::~OpusInterface()
{
    delete m_codec;
}

void OpusInterface::initialize(BridgeAbstract& bridge)
{
    m_bridge = &bridge;
    // A second initialize without finalize keeps the existing codec and passes that same object to
    // addCodec.
    if (!m_codec)
        m_codec = new OpusCodec();
    CodecManagerAbstract* manager = bridge.codecManager();
    // Without a manager the codec stays owned here and is freed by finalize or the destructor.
    if (!manager) {
        qWarning() << Q_FUNC_INFO << "codecManager is nullptr";
        return;
    }
    manager->addCodec(m_codec);
}

void OpusInterface::finalize()
{
    if (!m_bridge) {
        qWarning() << Q_FUNC_INFO << "pBridge is nullptr";
        return;
    }
    if (!m_codec) {
        qWarning() << Q_FUNC_INFO << "pOpusCodec is nullptr";
        return;
    }
    if (CodecManagerAbstract* manager = m_bridge->codecManager())
        manager->removeCodec(m_codec);
    delete m_codec;
    m_codec = nullptr;
}
