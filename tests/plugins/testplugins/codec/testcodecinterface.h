#ifndef TESTCODECINTERFACE_H
#define TESTCODECINTERFACE_H

#include "pluginabstract.h"

class BridgeAbstract;
class TestCodec;

// A codec plug-in for tests: registers one TestCodec with the codec registry.
class TestCodecInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "testcodec.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit TestCodecInterface(QObject* parent = nullptr);
    ~TestCodecInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
    TestCodec* m_codec = nullptr;
};

#endif // TESTCODECINTERFACE_H
