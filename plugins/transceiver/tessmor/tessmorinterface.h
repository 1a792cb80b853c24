/*
 * Declares the Tessmor plug-in's root object: a TransceiverPlugin exported to Qt's plugin loader,
 * with the metadata embedded from tessmor.json.
 */
#ifndef TESSMORINTERFACE_H
#define TESSMORINTERFACE_H

#include "transceiverplugin.h"

// Root object of the Tessmor plug-in.
class TessmorInterface : public TransceiverPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "tessmor.json")
    Q_INTERFACES(PluginAbstract)
public:
    // Adds no behaviour of its own and only forwards the parent to TransceiverPlugin.
    explicit TessmorInterface(QObject* parent = nullptr) : TransceiverPlugin(parent) {}
};

#endif // TESSMORINTERFACE_H
