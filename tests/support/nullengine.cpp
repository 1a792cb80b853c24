/*
 * Stands in for the engine interface by doing nothing with every setting and answering each query
 * with a fixed value, so nothing set through it can be read back. For example, srcSampleRate
 * returns 0 even after setSrcSampleRate.
 */
#include "nullengine.h"

NullEngine::NullEngine(QObject* parent) : SondrelAbstract(parent) {}

void NullEngine::setNoiseBlancer(bool, int) {}

void NullEngine::setReceivers(int) {}

int NullEngine::receivers() const
{
    // Fixed at two whatever setReceivers was given, so a caller asking receivers() after
    // setReceivers(1) still gets 2.
    return 2;
}

void NullEngine::setTransmitters(int) {}

int NullEngine::transmitters() const
{
    return 0;
}

void NullEngine::open() {}

bool NullEngine::close()
{
    return true;
}

bool NullEngine::isOpen() const
{
    return true;
}

void NullEngine::addChannel(DspChannelAbstract*, int) {}

bool NullEngine::removeChannel(DspChannelAbstract*)
{
    // addChannel keeps nothing, so there is no channel to remove and the answer is false.
    return false;
}

void NullEngine::setSrcSampleRate(int, Real) {}

Real NullEngine::srcSampleRate(int) const
{
    return 0;
}

void NullEngine::setDstSampleRate(int, Real) {}

Real NullEngine::dstSampleRate(int) const
{
    return 0;
}

void NullEngine::setTxSampleRate(Real) {}

Real NullEngine::txSampleRate() const
{
    // Fixed at 48000 regardless of setTxSampleRate, so a caller never sees a zero transmit rate.
    return 48000;
}

void NullEngine::setSpectrumSize(int) {}

int NullEngine::spectrumSize() const
{
    return 0;
}

void NullEngine::setCwPitch(Real) {}

void NullEngine::readSpectrumRx(int, float*, int) {}

void NullEngine::readSpectrumTx(int, float*, int) {}

void NullEngine::readSpectrumBx(int, float*, int) {}

bool NullEngine::callbackRx(Complex*, Complex*, int, int)
{
    return true;
}

bool NullEngine::callbackTx(Complex*, Complex*, int, int)
{
    return false;
}

bool NullEngine::callbackBs(Complex*, int, int)
{
    return false;
}
