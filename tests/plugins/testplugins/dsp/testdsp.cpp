/*
 * Factory that numbers engines and channels from 1 in two separate counters and logs each creation
 * under "dsp". It parents each engine to itself, while each channel is constructed with only its
 * id.
 */
#include "testdsp.h"

#include "calllog.h"
#include "testdspchannel.h"
#include "testsondrel.h"

TestDsp::TestDsp(QObject* parent) : DspAbstract(parent) {}

TestDsp::~TestDsp()
{
    CallLog::write(QStringLiteral("dsp"), QStringLiteral("factory destroyed"));
}

SondrelAbstract* TestDsp::create()
{
    const int id = ++m_engines;
    CallLog::write(QStringLiteral("dsp"), QStringLiteral("create"), QString::number(id));
    return new TestSondrel(id, this);
}

DspChannelAbstract* TestDsp::createChannel()
{
    const int id = ++m_channels;
    CallLog::write(QStringLiteral("dsp"), QStringLiteral("createChannel"), QString::number(id));
    return new TestDspChannel(id);
}
