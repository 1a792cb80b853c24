/*
 * Runs a block in place through the band filter, then the DC blocker; the sample rate reaches only
 * the DC blocker, and the band reaches only the filter.
 */
#include "demodulatorpost64f.h"

#include <QDebug>

DemodulatorPost64f::DemodulatorPost64f(int taps, double sampleRate)
{
    m_dcBlock.setSampleRate(sampleRate);
    m_fir.setTaps(taps);
}

void DemodulatorPost64f::setSampleRate(double hz)
{
    m_dcBlock.setSampleRate(hz);
}

void DemodulatorPost64f::clear()
{
    m_fir.clear();
    m_dcBlock.clear();
}

bool DemodulatorPost64f::process(Complex64f* data, int n, const char* signature)
{
    if (!m_fir.process(data, n)) {
        qWarning() << signature << __LINE__ << "Post filter failed!";
        return false;
    }
    m_dcBlock.process(data, n);
    return true;
}
