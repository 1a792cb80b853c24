#ifndef SONDRELINTERFACE_H
#define SONDRELINTERFACE_H

#include <memory>

#include "pluginabstract.h"

class BridgeAbstract;
class DspControl;

// Root object of the Sondrel plug-in: registers the engine factory with the server's
// DSP manager.
class SondrelInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "sondrel.json")
    Q_INTERFACES(PluginAbstract)

public:
    explicit SondrelInterface(QObject* parent = nullptr);
    ~SondrelInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

    int libraryStatus() const { return m_status; }

private:
    int m_status;
    BridgeAbstract* m_bridge = nullptr;
    std::shared_ptr<DspControl> m_control;
};

#endif // SONDRELINTERFACE_H
