/*
 * Declares the Qt plug-in root for the Halvar build, bound to halvar.json; it only passes its
 * parent on to TransceiverPlugin.
 */
#ifndef HALVARINTERFACE_H
#define HALVARINTERFACE_H

#include "transceiverplugin.h"

// Root object of the Halvar plug-in.
class HalvarInterface : public TransceiverPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "halvar.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit HalvarInterface(QObject* parent = nullptr) : TransceiverPlugin(parent) {}
};

#endif // HALVARINTERFACE_H
