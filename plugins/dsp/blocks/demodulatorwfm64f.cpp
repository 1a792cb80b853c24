#include "demodulatorwfm64f.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

#include "fastatan.h"

namespace {
constexpr double TwoOverPi = 0.6366197723675814;
// The rate at which a phase step of pi/2 per sample reads about 1. At other rates the
// discriminator is scaled so that a given deviation (in hertz) gives the same level.
constexpr double ReferenceRate = 192000.0;
}

DemodulatorWFM64f::DemodulatorWFM64f()
{
    m_fir.setWindow(Window64f::Hamming);
    m_fir.setTaps(700);
    updateBand();
}

void DemodulatorWFM64f::setSampleRate(double hz, bool /*stereo*/)
{
    if (!std::isfinite(hz) || !(hz > 0.0) || qFuzzyCompare(hz, m_sampleRate))
        return;
    m_sampleRate = hz;
    m_deemphasis = 1.0 - std::exp(-20000.0 / hz);
    m_gain = TwoOverPi * hz / ReferenceRate;
    updateBand();
}

// The filter runs at the I/Q rate, where a millisecond brings thousands of samples:
// one transform that takes a whole millisecond costs far less than one per 256. The
// output does not depend on the block length.
void DemodulatorWFM64f::updateBand()
{
    const int taps = m_fir.taps();
    const int tick = int(std::min(m_sampleRate / 1000.0, 16384.0));
    const int block = FastFir64f::calcFftSize(taps + tick - 1) - taps + 1;
    m_fir.setBlockSize(std::max(block, int(FastFir64f::BlockSize)));
    m_fir.setBandwidth(-15000.0 / m_sampleRate, 15000.0 / m_sampleRate);
}

void DemodulatorWFM64f::clear()
{
    m_stateRe = m_stateIm = 0.0;
    m_prevRe = m_prevIm = 0.0;
    m_fir.clear();
}

bool DemodulatorWFM64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    double pre = m_prevRe, pim = m_prevIm;
    const double gain = m_gain;
    for (int i = 0; i < n; ++i) {
        double re = data[i].re, im = data[i].im;
        if (!std::isfinite(re) || !std::isfinite(im))
            re = im = 0.0;
        const double dre = re * pre - im * pim;
        const double dim = re * pim + im * pre;
        double out = double(fastAtan2(float(dim), float(dre))) * gain;
        if (!std::isfinite(out)) // a product beyond the float range
            out = 0.0;
        pre = re;
        pim = -im;
        data[i].re = out;
        data[i].im = out;
    }
    m_prevRe = pre;
    m_prevIm = pim;

    const double a = m_deemphasis, keep = 1.0 - a;
    double sre = m_stateRe, sim = m_stateIm;
    for (int i = 0; i < n; ++i) {
        sre = sre * keep + data[i].re * a;
        sim = sim * keep + data[i].im * a;
        data[i].re = sre;
        data[i].im = sim;
    }
    m_stateRe = sre;
    m_stateIm = sim;

    m_fir.process(data, n);
    return true;
}
