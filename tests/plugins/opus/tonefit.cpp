/*
 * Fits one sine of known frequency to a window of a signal by correlating it with a cosine and a
 * sine, phased from sample index start + n rather than from the window start. Scaling both sums by
 * 2/count gives the two components, whose hypot is the amplitude; the energy that sine carries
 * over the window is compared with the window's total energy to give a residual in dB.
 */
#include "tonefit.h"

#include <cmath>

ToneFit::ToneFit(const std::vector<double>& x, double frequency, double rate, std::size_t start,
                 std::size_t count)
{
    const double w = 2.0 * M_PI * frequency / rate;
    double c = 0, s = 0, total = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const double v = x[start + n];
        c += v * std::cos(w * double(start + n));
        s += v * std::sin(w * double(start + n));
        total += v * v;
    }
    c *= 2.0 / double(count);
    s *= 2.0 / double(count);
    m_amplitude = std::hypot(c, s);
    // Energy of the fitted sine over the window: amplitude²/2 per sample times count.
    const double tonePower = m_amplitude * m_amplitude / 2.0 * double(count);
    // Both terms are floored at 1e-30 so a perfect fit or a silent window still gives a finite
    // log.
    const double rest = std::max(total - tonePower, 1e-30);
    m_residualDb = 10.0 * std::log10(rest / std::max(tonePower, 1e-30));
}

double ToneFit::levelErrorDb(double expectedAmplitude) const
{
    // For example an amplitude of 0.45 against an expected 0.5 gives 20·log10(0.9) ≈ -0.92 dB.
    return 20.0 * std::log10(m_amplitude / expectedAmplitude);
}

std::vector<double> ToneFit::sine(double frequency, double rate, double amplitude, std::size_t count)
{
    std::vector<double> out(count);
    const double w = 2.0 * M_PI * frequency / rate;
    for (std::size_t n = 0; n < count; ++n)
        out[n] = amplitude * std::sin(w * double(n));
    return out;
}
