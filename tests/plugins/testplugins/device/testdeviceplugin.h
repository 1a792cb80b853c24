#ifndef TESTDEVICEPLUGIN_H
#define TESTDEVICEPLUGIN_H

#include "pluginabstract.h"

class BridgeAbstract;
class TestDeviceFamily;

// What both test device plug-ins do: register one TestDeviceFamily of their name with
// the device registry, and unregister it in finalize (the family dies with the plug-in
// object, as the network driver plug-ins do it).
class TestDevicePlugin : public PluginAbstract
{
    Q_OBJECT
    Q_INTERFACES(PluginAbstract)
public:
    explicit TestDevicePlugin(const QString& name, QObject* parent = nullptr);
    ~TestDevicePlugin() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    QString m_name;
    BridgeAbstract* m_bridge = nullptr;
    TestDeviceFamily* m_family = nullptr;
};

#endif // TESTDEVICEPLUGIN_H
