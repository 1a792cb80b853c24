#include "demodulatorwfm64f.h"

#include <QDebug>

#include <cmath>

#include "fastatan.h"

namespace {
constexpr double TwoOverPi = 0.6366197723675814;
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
    updateBand();
}

void DemodulatorWFM64f::updateBand()
{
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
    for (int i = 0; i < n; ++i) {
        double re = data[i].re, im = data[i].im;
        if (!std::isfinite(re) || !std::isfinite(im))
            re = im = 0.0;
        const double dre = re * pre - im * pim;
        const double dim = re * pim + im * pre;
        double out = double(fastAtan2(float(dim), float(dre))) * TwoOverPi;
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
