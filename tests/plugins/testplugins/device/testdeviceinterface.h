/*
 * Declares the plug-in TestDevice, whose whole behaviour comes from TestDevicePlugin given the
 * name that selects its environment prefix.
 */
#ifndef TESTDEVICEINTERFACE_H
#define TESTDEVICEINTERFACE_H

#include "testdeviceplugin.h"

// The plug-in TestDevice (environment prefix VALKOR_TESTDEVICE_).
class TestDeviceInterface : public TestDevicePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "testdevice.json")
public:
    explicit TestDeviceInterface(QObject* parent = nullptr) : TestDevicePlugin(QStringLiteral("TestDevice"), parent) {}
};

#endif // TESTDEVICEINTERFACE_H
