/*
 * Plug-in interface with initialize, which takes a bridge reference, and finalize; the macro pair
 * below registers its id string so Qt's plug-in loader and qobject_cast recognise it.
 */
#ifndef PLUGINABSTRACT_H
#define PLUGINABSTRACT_H

#include <QObject>
#include <QtPlugin>

#include "contractglobal.h"

class BridgeAbstract;

class CONTRACT_EXPORT PluginAbstract : public QObject
{
    Q_OBJECT
public:
    explicit PluginAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void initialize(BridgeAbstract& bridge) = 0;
    virtual void finalize() = 0;
};

#define PluginAbstract_iid "Norlund.plugin"
Q_DECLARE_INTERFACE(PluginAbstract, PluginAbstract_iid)

#endif // PLUGINABSTRACT_H
