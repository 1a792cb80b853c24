#ifndef TRANSCEIVERPLUGIN_H
#define TRANSCEIVERPLUGIN_H

#include "pluginabstract.h"

class TransceiverFactory;

// What the three transceiver plug-ins' root objects share: `initialize` makes the
// device factory and registers it with the host, `finalize` only unregisters it (the
// factory dies with the root object).
class TransceiverPlugin : public PluginAbstract
{
    Q_OBJECT
public:
    explicit TransceiverPlugin(QObject* parent = nullptr);

    void initialize(BridgeAbstract& bridge) override;
    void finalize() override;

    TransceiverFactory* factory() const { return m_factory; }

private:
    TransceiverFactory* m_factory = nullptr;
    BridgeAbstract* m_bridge = nullptr;
};

#endif // TRANSCEIVERPLUGIN_H
