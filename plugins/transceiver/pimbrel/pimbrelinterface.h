#ifndef PIMBRELINTERFACE_H
#define PIMBRELINTERFACE_H

#include "pluginabstract.h"

// Root object of the Pimbrel plug-in.
class PimbrelInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "pimbrel.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit PimbrelInterface(QObject* parent = nullptr);

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
};

#endif // PIMBRELINTERFACE_H
