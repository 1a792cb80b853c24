#include "demodulatornfm64f.h"

#include <QDebug>

#include <cmath>

#include "fastatan.h"

namespace {
constexpr double TwoPi = 6.283185307179586476925286766559;
}

DemodulatorNFM64f::DemodulatorNFM64f()
    : m_post(12, m_sampleRate)
{
    updateBand();
}

void DemodulatorNFM64f::setSampleRate(double hz)
{
    if (!std::isfinite(hz) || !(hz > 0.0) || qFuzzyCompare(hz, m_sampleRate))
        return;
    m_sampleRate = hz;
    // The loop gains and the output scale are recomputed only here, from the rate; beta is always
    // a quarter of alpha squared.
    m_alpha = 18849.55592153876 / hz;
    m_beta = m_alpha * m_alpha * 0.25;
    m_outputScale = 1.4323944878270581e-5 * hz;
    m_post.setSampleRate(hz);
    updateBand();
}

void DemodulatorNFM64f::updateBand()
{
    m_post.setBand(-m_halfWidth / m_sampleRate, m_halfWidth / m_sampleRate);
}

void DemodulatorNFM64f::clear()
{
    m_theta = 0.0;
    m_average = 0.0;
    m_post.clear();
}

bool DemodulatorNFM64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    double theta = m_theta;
    double omega = m_omega;
    double average = m_average;
    for (int i = 0; i < n; ++i) {
        double re = data[i].re, im = data[i].im;
        if (!std::isfinite(re) || !std::isfinite(im))
            re = im = 0.0; // silence keeps the loop finite
        // Rotating by -theta removes the tracked phase, so the error e is the phase still left.
        const double c = std::cos(theta), s = std::sin(theta);
        const double yre = re * c + im * s;
        const double yim = im * c - re * s;
        // A real part at or below zero is taken as a tiny positive one: the error
        // saturates near +-pi/2 instead of wrapping.
        double e = yre < 1e-12 ? fastAtan2(float(yim), float(1e-12)) : fastAtan2(float(yim), float(yre));
        if (!std::isfinite(e))
            e = 0.0;
        omega += m_beta * e;
        // The frequency is held between the configured limits, so a lost signal cannot drive it
        // without bound.
        omega = qBound(m_omegaMin, omega, m_omegaMax);
        // fmod keeps theta within one turn either side of zero, so cos and sin keep their
        // precision.
        theta = std::fmod(theta + m_alpha * e + omega, TwoPi);
        // A one-pole average with about 100 samples of memory follows the carrier offset, so
        // subtracting it leaves only the modulation.
        average = 0.99 * average + 0.01 * omega;
        const double out = qBound(-1.0, (omega - average) * m_outputScale, 1.0);
        data[i].re = out;
        data[i].im = out;
    }
    m_theta = theta;
    m_omega = omega;
    m_average = average;

    return m_post.process(data, n, Q_FUNC_INFO);
}
