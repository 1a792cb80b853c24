#ifndef QUILLONINTERFACE_H
#define QUILLONINTERFACE_H

#include "pluginabstract.h"

class SdrQuillon;

// Root object of the Quillon plug-in: registers its one device factory with the host.
class QuillonInterface : public PluginAbstract
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "quillon.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit QuillonInterface(QObject* parent = nullptr);
    ~QuillonInterface() override;

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

private:
    BridgeAbstract* m_bridge = nullptr;
    SdrQuillon* m_factory = nullptr;
};

#endif // QUILLONINTERFACE_H
