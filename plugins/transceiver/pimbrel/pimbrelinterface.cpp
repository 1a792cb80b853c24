#include "pimbrelinterface.h"

PimbrelInterface::PimbrelInterface(QObject* parent) : PluginAbstract(parent) {}

void PimbrelInterface::initialize(BridgeAbstract& bridge)
{
    m_bridge = &bridge;
}

void PimbrelInterface::finalize() {}
