#ifndef FERROWDDCINTERFACE_H
#define FERROWDDCINTERFACE_H

#include "pluginabstract.h"

class SdrFerrowDDC;

// Root object of the FerrowDDC plug-in: registers its device factory with the host.
class FerrowDDCInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "ferrowddc.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit FerrowDDCInterface(QObject* parent = nullptr);
    ~FerrowDDCInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    SdrFerrowDDC* m_sdrFerrowDDC = nullptr;
    BridgeAbstract* m_bridge = nullptr;
};

#endif // FERROWDDCINTERFACE_H
