#include "halvarinterface.h"

HalvarInterface::HalvarInterface(QObject* parent) : PluginAbstract(parent) {}

void HalvarInterface::initialize(BridgeAbstract& bridge)
{
    m_bridge = &bridge;
}

void HalvarInterface::finalize() {}
