/*
 * Declares the Qt plug-in root for the Pimbrel build, bound to pimbrel.json under the shared
 * interface id; all behaviour comes from TransceiverPlugin.
 */
#ifndef PIMBRELINTERFACE_H
#define PIMBRELINTERFACE_H

#include "transceiverplugin.h"

// Root object of the Pimbrel plug-in.
class PimbrelInterface : public TransceiverPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Norlund.plugin" FILE "pimbrel.json")
    Q_INTERFACES(PluginAbstract)
public:
    explicit PimbrelInterface(QObject* parent = nullptr) : TransceiverPlugin(parent) {}
};

#endif // PIMBRELINTERFACE_H
