#ifndef TESTFOREIGNINTERFACE_H
#define TESTFOREIGNINTERFACE_H

#include "calllog.h"
#include "pluginabstract.h"

// A real Qt plug-in of another interface id whose root object, though built on
// PluginAbstract, does not answer "Norlund.plugin": the host must never initialise
// or finalise it.
class TestForeignInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Other.plugin" FILE "testforeign.json")
public:
    explicit TestForeignInterface(QObject* parent = nullptr) : PluginAbstract(parent)
    {
        CallLog::write(QStringLiteral("foreign"), QStringLiteral("constructed"));
    }

    void initialize(BridgeAbstract& bridge) override
    {
        Q_UNUSED(bridge)
        CallLog::write(QStringLiteral("foreign"), QStringLiteral("initialize"));
    }

    void finalize() override { CallLog::write(QStringLiteral("foreign"), QStringLiteral("finalize")); }
};

#endif // TESTFOREIGNINTERFACE_H
