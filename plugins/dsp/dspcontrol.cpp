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
    // By then only the QObject part is left: compare addresses as QObjects.
    connect(engine, &QObject::destroyed, this, [this](QObject* gone) {
        for (int i = 0; i < m_engines.size(); ++i)
            if (static_cast<QObject*>(m_engines.at(i)) == gone)
                m_engines.removeAt(i--);
    });
    return engine;
}

DspChannelAbstract* DspControl::createChannel()
{
    return new DspChannel;
}
