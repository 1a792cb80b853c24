#ifndef TESTDSPINTERFACE_H
#define TESTDSPINTERFACE_H

#include <memory>

#include "pluginabstract.h"

class BridgeAbstract;
class TestDsp;

// A DSP plug-in for tests: registers one TestDsp factory with the DSP registry.
class TestDspInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "testdsp.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit TestDspInterface(QObject* parent = nullptr);
    ~TestDspInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
    std::shared_ptr<TestDsp> m_dsp;
};

#endif // TESTDSPINTERFACE_H
