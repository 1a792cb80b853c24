/*
 * Keeps the pole in step with rate and tau, and runs the recurrence on local copies of the state,
 * storing them back after the block.
 */
#include "dcblock64f.h"

#include <cmath>

void DcBlock64f::setSampleRate(double hz)
{
    if (!std::isfinite(hz) || !(hz > 0.0))
        return;
    // A new rate clears the state, but a new tau keeps it.
    m_sampleRate = hz;
    updatePole();
    clear();
}

void DcBlock64f::setTau(float ms)
{
    if (!std::isfinite(ms) || !(ms > 0.0f))
        return;
    m_tau = ms;
    updatePole();
}

void DcBlock64f::updatePole()
{
    // At 48000 Hz and tau 1 ms this gives exp(-1/48), about 0.979. A longer tau moves the pole
    // nearer 1 and so lowers the cutoff.
    m_pole = std::exp(-1000.0 / (m_sampleRate * m_tau));
}

void DcBlock64f::clear()
{
    m_prevInRe = m_prevInIm = 0.0;
    m_prevOutRe = m_prevOutIm = 0.0;
}

void DcBlock64f::process(Complex64f* data, int n)
{
    if (!data || n < 1)
        return;
    const double r = m_pole;
    double x1re = m_prevInRe, x1im = m_prevInIm;
    double y1re = m_prevOutRe, y1im = m_prevOutIm;
    for (int i = 0; i < n; ++i) {
        const double xre = data[i].re, xim = data[i].im;
        double yre = xre - x1re + r * y1re;
        double yim = xim - x1im + r * y1im;
        // The whole state is zeroed, so the next sample starts as if after silence.
        if (!std::isfinite(yre) || !std::isfinite(yim)) {
            x1re = x1im = y1re = y1im = 0.0;
            data[i] = Complex64f{};
            continue;
        }
        x1re = xre;
        x1im = xim;
        y1re = yre;
        y1im = yim;
        data[i].re = yre;
        data[i].im = yim;
    }
    m_prevInRe = x1re;
    m_prevInIm = x1im;
    m_prevOutRe = y1re;
    m_prevOutIm = y1im;
}
