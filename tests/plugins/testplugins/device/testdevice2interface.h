#ifndef TESTDEVICE2INTERFACE_H
#define TESTDEVICE2INTERFACE_H

#include "testdeviceplugin.h"

// The plug-in TestDevice2 (environment prefix VALKOR_TESTDEVICE2_): a second family,
// for searches over several device plug-ins.
class TestDevice2Interface : public TestDevicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "testdevice2.json")
public:
    explicit TestDevice2Interface(QObject* parent = nullptr) : TestDevicePlugin(QStringLiteral("TestDevice2"), parent) {}
};

#endif // TESTDEVICE2INTERFACE_H
