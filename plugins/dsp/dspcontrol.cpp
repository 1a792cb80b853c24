#include "dspcontrol.h"

#include "dspchannel.h"
#include "sondrel.h"

DspControl::DspControl(QObject* parent) : DspAbstract(parent) {}

DspControl::~DspControl()
{
    // The engines go with the Qt children; forget them first so that their destroyed
    // signals find nothing to remove.
    for (SondrelAbstract* engine : qAsConst(m_engines))
        disconnect(engine, nullptr, this, nullptr);
    m_engines.clear();
}

SondrelAbstract* DspControl::create()
{
    Sondrel* engine = new Sondrel(this);
    m_engines.append(engine);
    connect(engine, &QObject::destroyed, this, [this](QObject* gone) {
        m_engines.removeOne(static_cast<SondrelAbstract*>(gone));
    });
    return engine;
}

DspChannelAbstract* DspControl::createChannel()
{
    return new DspChannel;
}
