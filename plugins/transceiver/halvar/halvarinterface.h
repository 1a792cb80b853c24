#ifndef HALVARINTERFACE_H
#define HALVARINTERFACE_H

#include "pluginabstract.h"

// Root object of the Halvar plug-in.
class HalvarInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "halvar.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit HalvarInterface(QObject* parent = nullptr);

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
};

#endif // HALVARINTERFACE_H
