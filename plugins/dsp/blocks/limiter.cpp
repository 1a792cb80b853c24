#include "limiter.h"

#include <QtGlobal>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// One Newton step on the classic bit-level first guess of 1/sqrt(p).
float approxInvSqrt(float p)
{
    std::uint32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits = 0x5F375A86u - (bits >> 1);
    float r;
    std::memcpy(&r, &bits, sizeof r);
    return r * (1.5f - 0.5f * p * r * r);
}

// Whether every sample's power lies at or below 0.99 (NaN fails). There the estimate of
// 1/sqrt(p), within 0.2 % of the true value, is above 1: such a sample wants no
// limiting. Built for the baseline instruction set and for AVX2.
__attribute__((target_clones("arch=x86-64-v3", "default"))) bool allQuiet(const Complex64f* __restrict data,
    unsigned int n)
{
    bool quiet = true;
    for (unsigned int i = 0; i < n; ++i)
        quiet &= float(data[i].re * data[i].re + data[i].im * data[i].im) <= 0.99f;
    return quiet;
}

} // namespace

void Limiter::setSampleRate(double hz)
{
    if (!std::isfinite(hz) || !(hz > 0.0) || hz == m_sampleRate)
        return;
    m_sampleRate = hz;
    m_gain = 1.0;
    m_hangCounter = 0;
    updateAttack();
    updateDecay();
}

void Limiter::setAttack(double ms)
{
    if (!std::isfinite(ms))
        return;
    ms = qBound(0.01, ms, 100.0);
    if (ms == m_attack)
        return;
    m_attack = ms;
    updateAttack();
    m_hangCounter = 0;
}

void Limiter::setDecay(double ms)
{
    if (!std::isfinite(ms))
        return;
    ms = qBound(1.0, ms, 100.0);
    if (ms == m_decay)
        return;
    m_decay = ms;
    updateDecay();
}

void Limiter::setHangTime(unsigned int ms)
{
    ms = qBound(1u, ms, 3000u);
    if (ms == m_hangTime)
        return;
    m_hangTime = ms;
    m_hangSeconds = ms * 0.001;
}

void Limiter::updateAttack()
{
    m_attackCoeff = std::exp(-1000.0 / (m_sampleRate * m_attack));
    m_attackComplement = 1.0 - m_attackCoeff;
}

void Limiter::updateDecay()
{
    m_decayCoeff = std::exp(-1000.0 / (m_sampleRate * m_decay));
    m_decayComplement = 1.0 - m_decayCoeff;
}

void Limiter::process(Complex64f* data, unsigned int n)
{
    if (!m_enabled || n == 0 || !data)
        return;
    // At full gain a block that wants no limiting leaves samples, gain and hang counter
    // exactly as they are: the usual case, checked in one vector pass.
    if (m_gain == 1.0 && allQuiet(data, n))
        return;
    const unsigned int hangSamples = static_cast<unsigned int>(m_hangSeconds * m_sampleRate);
    double g = m_gain;
    unsigned int counter = m_hangCounter;
    for (unsigned int i = 0; i < n; ++i) {
        Complex64f& x = data[i];
        const float p = float(x.re * x.re + x.im * x.im);
        const float r = approxInvSqrt(p);
        // An infinite sample gives a negative or NaN estimate: treat it as "needs no
        // gain at all" rather than letting it poison the gain.
        double t = r < 1.0f ? double(r) : 1.0;
        if (!(t >= 0.0))
            t = 0.0;
        if (t > g) {
            const unsigned int c = counter;
            if (counter != UINT_MAX) // saturates instead of wrapping after a day
                ++counter;
            if (c > hangSamples)
                g = g * m_decayCoeff + t * m_decayComplement;
        } else if (g > t) {
            g = g * m_attackCoeff + t * m_attackComplement;
            counter = 0;
        }
        if (!std::isfinite(g)) {
            g = 1.0;
            counter = 0;
        }
        x.re *= g;
        x.im *= g;
    }
    m_gain = g;
    m_hangCounter = counter;
}
