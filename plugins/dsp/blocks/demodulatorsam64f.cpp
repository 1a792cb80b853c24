/*
 * Demodulates synchronous AM in place. Each sample is turned by the loop phase, and its phase
 * error steers omega and theta. The real part goes to both halves before the shared post stage.
 * The loop state carries across calls in m_theta and m_omega.
 */
#include "demodulatorsam64f.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

#include "fastatan.h"

namespace {
constexpr double TwoPi = 6.283185307179586476925286766559;
}

DemodulatorSAM64f::DemodulatorSAM64f()
    : m_post(500, m_sampleRate)
{
    updateBand();
}

void DemodulatorSAM64f::setSampleRate(double hz)
{
    if (!std::isfinite(hz) || !(hz > 0.0) || qFuzzyCompare(hz, m_sampleRate))
        return;
    m_sampleRate = hz;
    // The gains scale with 1/rate, so the loop bandwidth in hertz stays fixed; at 44100 Hz they
    // give the defaults 0.004274 and 4.567e-6.
    m_alpha = 188.49555921538757 / hz;
    m_beta = m_alpha * m_alpha * 0.25;
    m_post.setSampleRate(hz);
    updateBand();
}

void DemodulatorSAM64f::setPostFilter(double hz)
{
    if (!std::isfinite(hz) || qFuzzyCompare(hz, m_postFilter))
        return;
    m_postFilter = hz;
    updateBand();
}

void DemodulatorSAM64f::updateBand()
{
    // In cycles per sample, 5000 Hz at 44100 Hz gives 0.1134. A post filter of 0 gives a
    // zero-width band, which leaves the filter silent.
    m_post.setBand(0.0, m_postFilter / m_sampleRate);
}

void DemodulatorSAM64f::clear()
{
    m_post.clear();
}

bool DemodulatorSAM64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    double theta = m_theta;
    double omega = m_omega;
    for (int i = 0; i < n; ++i) {
        double re = data[i].re, im = data[i].im;
        if (!std::isfinite(re) || !std::isfinite(im))
            re = im = 0.0; // silence keeps the loop and the filters finite
        const double c = std::cos(theta), s = std::sin(theta);
        double yre = re * c - im * s;
        const double yim = re * s + im * c;
        double e = fastAtan2(float(yim), float(yre));
        if (!std::isfinite(e)) // both parts beyond the float range
            e = 0.0;
        omega += m_beta * e;
        omega = omega > m_omegaMax ? m_omegaMax : std::max(omega, m_omegaMin);
        theta += omega + m_alpha * e;
        if (!std::isfinite(yre))
            yre = 0.0;
        data[i].re = yre;
        data[i].im = yre;
    }
    // Wrapping keeps theta small, so cos and sin stay accurate over long runs.
    m_theta = std::fmod(theta, TwoPi);
    m_omega = omega;

    return m_post.process(data, n, Q_FUNC_INFO);
}
