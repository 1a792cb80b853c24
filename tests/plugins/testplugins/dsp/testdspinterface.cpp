/*
 * Registers one TestDsp with the host's DSP manager on initialize and removes it again on
 * finalize, logging each step under the tag dsp.
 */
#include "testdspinterface.h"

#include "bridgeabstract.h"
#include "calllog.h"
#include "dspmanagerabstract.h"
#include "testdsp.h"

TestDspInterface::TestDspInterface(QObject* parent) : PluginAbstract(parent)
{
    CallLog::write(QStringLiteral("dsp"), QStringLiteral("constructed"));
}

TestDspInterface::~TestDspInterface()
{
    CallLog::write(QStringLiteral("dsp"), QStringLiteral("destroyed"));
}

void TestDspInterface::initialize(BridgeAbstract& bridge)
{
    CallLog::write(QStringLiteral("dsp"), QStringLiteral("initialize"));
    m_bridge = &bridge;
    m_dsp = std::make_shared<TestDsp>();
    bridge.dspManager()->addDsp(m_dsp);
}

void TestDspInterface::finalize()
{
    CallLog::write(QStringLiteral("dsp"), QStringLiteral("finalize"));
    // Finalize before initialize, or a second finalize, only writes the log line.
    if (!m_bridge || !m_dsp)
        return;
    m_bridge->dspManager()->removeDsp(m_dsp);
    m_dsp.reset();
    m_bridge = nullptr;
}
