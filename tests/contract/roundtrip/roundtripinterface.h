#ifndef ROUNDTRIPINTERFACE_H
#define ROUNDTRIPINTERFACE_H

#include <memory>

#include "pluginabstract.h"

class BridgeAbstract;
class DspAbstract;
class QObject;

// A test plug-in that implements every plug-in side interface of the contract and,
// through the bridge, calls every host side one. The host test drives it across the
// library boundary and checks that each call and each value arrives intact.
class RoundTripInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "roundtrip.json")
    Q_INTERFACES(PluginAbstract)
public:
    RoundTripInterface();
    ~RoundTripInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
    QObject* m_family = nullptr;
    QObject* m_codec = nullptr;
    QObject* m_gui = nullptr;
    std::shared_ptr<DspAbstract> m_dsp;
};

#endif // ROUNDTRIPINTERFACE_H
