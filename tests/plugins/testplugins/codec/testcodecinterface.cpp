/*
 * Plug-in entry that logs its life cycle under "codec". initialize creates one TestCodec and
 * registers it with the bridge's codec manager, and finalize unregisters and deletes it. finalize
 * does nothing unless initialize ran first.
 */
#include "testcodecinterface.h"

#include "bridgeabstract.h"
#include "calllog.h"
#include "codecmanagerabstract.h"
#include "testcodec.h"

TestCodecInterface::TestCodecInterface(QObject* parent) : PluginAbstract(parent)
{
    CallLog::write(QStringLiteral("codec"), QStringLiteral("constructed"));
}

TestCodecInterface::~TestCodecInterface()
{
    CallLog::write(QStringLiteral("codec"), QStringLiteral("destroyed"));
    // m_codec is null after finalize, so this deletes only a codec that was never unregistered.
    delete m_codec;
}

void TestCodecInterface::initialize(BridgeAbstract& bridge)
{
    CallLog::write(QStringLiteral("codec"), QStringLiteral("initialize"));
    m_bridge = &bridge;
    m_codec = new TestCodec();
    bridge.codecManager()->addCodec(m_codec);
}

void TestCodecInterface::finalize()
{
    CallLog::write(QStringLiteral("codec"), QStringLiteral("finalize"));
    if (!m_bridge || !m_codec)
        return;
    m_bridge->codecManager()->removeCodec(m_codec);
    delete m_codec;
    m_codec = nullptr;
    m_bridge = nullptr;
}
