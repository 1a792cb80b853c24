#include "tessmorinterface.h"

TessmorInterface::TessmorInterface(QObject* parent) : PluginAbstract(parent) {}

void TessmorInterface::initialize(BridgeAbstract& bridge)
{
    m_bridge = &bridge;
}

void TessmorInterface::finalize() {}
