#ifndef TESTGUIINTERFACE_H
#define TESTGUIINTERFACE_H

#include "pluginabstract.h"

class BridgeAbstract;
class TestGui;

// A GUI plug-in for tests: registers one TestGui with the host's GUI registry.
class TestGuiInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "testgui.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit TestGuiInterface(QObject* parent = nullptr);
    ~TestGuiInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
    TestGui* m_gui = nullptr;
};

#endif // TESTGUIINTERFACE_H
