/*
 * Runs the notch sample by sample over a mirrored delay line whose write position steps backwards.
 * This keeps the newest sample at p and older ones at higher indices. It resets everything when
 * the weights go non-finite.
 */
#include "anf64f.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

static_assert(Anf64f::Delay + Anf64f::Taps <= Anf64f::Length, "the history must fit the delay line");

Anf64f::Anf64f()
{
    clear();
}

void Anf64f::setEnable(bool enable)
{
    // Any change of the flag clears, so re-enabling starts from empty history and zero weights.
    if (enable == m_enabled)
        return;
    m_enabled = enable;
    clear();
}

void Anf64f::clear()
{
    std::fill(std::begin(m_line), std::end(m_line), Complex64f{});
    std::fill(std::begin(m_weights), std::end(m_weights), Complex64f{});
}

bool Anf64f::weightsFinite() const
{
    double sum = 0.0;
    for (const Complex64f& w : m_weights)
        sum += w.re * 0.0 + w.im * 0.0; // NaN or inf in any weight makes the sum NaN
    return sum == 0.0;
}

void Anf64f::process(Complex64f* data, int n)
{
    if (!m_enabled || n < 1)
        return;
    if (!data) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return;
    }
    // Each update scales the weights by 1 - 0.0025 x 0.001 = 0.9999975, so weights the input no
    // longer drives decay towards zero.
    const double leak = 1.0 - m_rate * m_leak;
    Complex64f* w = m_weights;
    int p = m_writePos;
    for (int i = 0; i < n; ++i) {
        Complex64f x = data[i];
        if (!std::isfinite(x.re) || !std::isfinite(x.im))
            x = Complex64f{};
        m_line[p] = x;
        m_line[p + Length] = x;
        // The newest sample is at p, so b[0..63] are the samples 45 to 108 steps old.
        const Complex64f* b = m_line + p + m_delay;

        double yre = 0.0, yim = 0.0, power = 0.0;
        for (int k = 0; k < Taps; ++k) {
            // conj(w) x b
            yre += w[k].re * b[k].re + w[k].im * b[k].im;
            yim += w[k].re * b[k].im - w[k].im * b[k].re;
            power += b[k].re * b[k].re + b[k].im * b[k].im;
        }
        const double ere = x.re - yre, eim = x.im - yim;
        data[i].re = ere;
        data[i].im = eim;

        // The step is normalised by the energy in the history; the 1e-10 floor keeps silence from
        // dividing by zero.
        const double mu = m_rate / std::max(power, 1e-10);
        for (int k = 0; k < Taps; ++k) {
            // b x conj(e)
            const double ure = b[k].re * ere + b[k].im * eim;
            const double uim = b[k].im * ere - b[k].re * eim;
            w[k].re = leak * w[k].re + mu * ure;
            w[k].im = leak * w[k].im + mu * uim;
        }
        // Adding the mask and masking steps p back by one with wrap-around: 0 becomes 1023.
        p = (p + m_mask) & m_mask;
    }
    m_writePos = p;
    // The check runs once per block, after the block has been written out.
    if (!weightsFinite())
        clear();
}
