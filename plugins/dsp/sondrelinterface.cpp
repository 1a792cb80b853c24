/*
 * Connects the plug-in to the host. The constructor prepares the vector library and keeps its
 * status. initialize makes one DspControl and registers it with the bridge's DSP manager, and
 * finalize unregisters it and drops both the control and the bridge.
 */
#include "sondrelinterface.h"

#include <QDebug>

#include "bridgeabstract.h"
#include "dspcontrol.h"
#include "dspmanagerabstract.h"
#include "vecfft.h"
#include "veclib.h"

SondrelInterface::SondrelInterface(QObject* parent) : PluginAbstract(parent), m_status(vec::init())
{
    if (m_status != vec::Ok)
        qWarning() << Q_FUNC_INFO << __LINE__ << "IPP failure:" << vec::statusText(m_status);
}

SondrelInterface::~SondrelInterface()
{
    // Both pointers are tested here so that a plug-in that was never initialized, or was already
    // finalized, is torn down without finalize's warnings.
    if (m_bridge && m_control)
        finalize();
    m_control.reset();
}

void SondrelInterface::initialize(BridgeAbstract& bridge)
{
    m_bridge = &bridge;
    // A client's first start must not wait for FFTW to time its transforms.
    vec::setFftPlanning(vec::FftPlanning::Background);
    m_control = std::make_shared<DspControl>();
    if (DspManagerAbstract* manager = bridge.dspManager())
        manager->addDsp(m_control);
    else
        qWarning() << Q_FUNC_INFO << __LINE__ << "Pointer dspManager is null";
}

void SondrelInterface::finalize()
{
    if (!m_bridge) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Pointer pBridge is null";
        return;
    }
    if (!m_control) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Pointer pDspControl is null";
        return;
    }
    if (DspManagerAbstract* manager = m_bridge->dspManager())
        manager->removeDsp(m_control);
    m_control.reset();
    m_bridge = nullptr;
}
