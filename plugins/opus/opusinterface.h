#ifndef OPUSINTERFACE_H
#define OPUSINTERFACE_H

#include "pluginabstract.h"

class OpusCodec;

// Root object of the Opus plug-in: registers the one codec with the host.
class OpusInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "opus.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit OpusInterface(QObject* parent = nullptr);
    ~OpusInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
    OpusCodec* m_codec = nullptr;
};

#endif // OPUSINTERFACE_H
