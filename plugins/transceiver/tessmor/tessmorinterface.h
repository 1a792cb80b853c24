#ifndef TESSMORINTERFACE_H
#define TESSMORINTERFACE_H

#include "pluginabstract.h"

// Root object of the Tessmor plug-in.
class TessmorInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "tessmor.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit TessmorInterface(QObject* parent = nullptr);

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
};

#endif // TESSMORINTERFACE_H
