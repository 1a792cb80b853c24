/*
 * Look-ahead AGC built on a power-of-two delay line, with a masked read position and a
 * free-running write position. The gain is driven by the larger peak of the entering and leaving
 * samples and scales the leaving one. init() derives every coefficient and rebuilds the line, so
 * each setter that calls it also empties the line. While disabled, only the one-pole fixed-gain
 * path runs.
 */
#include "el_agc64f.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool finiteSample(const Complex& x)
{
    return std::isfinite(x.re) && std::isfinite(x.im);
}

quint32 nextPowerOfTwo(quint32 n)
{
    quint32 size = 1;
    while (size < n)
        size <<= 1;
    return size;
}

} // namespace

El_Agc64f::El_Agc64f()
{
    init();
    // The write position starts lookAhead - 1 ahead of the read position; that gap is the delay
    // through the line.
    m_writeIndex = m_lookAhead - 1;
}

double El_Agc64f::linear(double dB)
{
    // This is 10^(dB/20): -20 dB gives 0.1, and 0 dB gives 1.
    return std::exp(dB * 0.05 * std::log(10.0));
}

void El_Agc64f::setMaxGain(double dB)
{
    if (!std::isfinite(dB))
        return;
    // A maximum at or below the minimum becomes minimum + 1, so the gain range is never empty.
    m_maxGain = std::max(m_minGain + 1.0, std::min(dB, 120.0));
    m_maxGainLinear = linear(m_maxGain);
}

void El_Agc64f::setMinGain(double dB)
{
    if (!std::isfinite(dB))
        return;
    m_minGain = std::max(std::min(dB, m_maxGain - 1.0), -60.0);
    m_minGainLinear = linear(m_minGain);
}

void El_Agc64f::setFixedGain(double dB)
{
    if (!std::isfinite(dB))
        return;
    m_fixedGain = qBound(-60.0, dB, 120.0);
    m_fixedGainLinear = linear(m_fixedGain);
}

void El_Agc64f::setSampleRate(double hz)
{
    if (!std::isfinite(hz) || !(hz > 0.0))
        return;
    m_sampleRate = hz;
    m_gain = 1.0;
    m_fixedPathGain = 1.0;
    init();
    m_readIndex = 0;
    m_hangCounter = 0;
    m_writeIndex = m_lookAhead - 1;
}

void El_Agc64f::setAttack(double ms)
{
    if (!std::isfinite(ms))
        return;
    m_readIndex = 0;
    m_hangCounter = 0;
    m_writeIndex = m_lookAhead - 1;
    m_attack = qBound(0.1, ms, 5.0);
    init();
}

void El_Agc64f::setDecay(double ms)
{
    if (!std::isfinite(ms))
        return;
    m_decay = qBound(10.0, ms, 3000.0);
    init();
}

void El_Agc64f::setHangTime(unsigned int ms)
{
    m_hangTime = qBound(10u, ms, 3000u);
    init();
}

void El_Agc64f::init()
{
    const double fs = m_sampleRate;
    m_fixedCoeff = std::exp(-20.0 / fs);
    m_fixedComplement = 1.0 - m_fixedCoeff;
    // These are one-pole coefficients. At 48000 Hz, a 1 ms attack gives exp(-2.08) = 0.125, so the
    // gain falls within a few samples; a 400 ms decay gives 1 - 5.2e-5.
    m_attackCoeff = std::exp(-100000.0 / (fs * m_attack));
    m_attackComplement = 1.0 - m_attackCoeff;
    m_decayCoeff = std::exp(-1000.0 / (fs * m_decay));
    m_decayComplement = 1.0 - m_decayCoeff;
    m_hangSeconds = m_hangTime * 0.001;
    m_maxAmplitudeLinear = linear(m_maxAmplitude);

    // At least one sample, or the line would be empty; bounded so that an absurd
    // rate cannot ask for gigabytes.
    const double d = std::round(fs * m_attack * 0.02);
    m_lookAhead = quint32(qBound(1.0, d, double(MaxLookAhead)));
    const quint32 length = nextPowerOfTwo(m_lookAhead);
    m_line.assign(length, Complex{});
    m_mask = length - 1;
}

quint32 El_Agc64f::hangLimit() const
{
    // The hang time in samples plus the look-ahead: 0.4 s at 48000 Hz with a 960-sample look-ahead
    // gives 20160.
    return quint32(m_hangSeconds * m_sampleRate + m_lookAhead);
}

void El_Agc64f::clear()
{
    std::fill(m_line.begin(), m_line.end(), Complex{});
}

void El_Agc64f::process(Complex* data, unsigned int count)
{
    if (!data || count == 0)
        return;

    if (!m_enable) {
        double g = m_fixedPathGain;
        for (unsigned int i = 0; i < count; ++i) {
            // One-pole smoothing toward the fixed gain with coefficient exp(-20/fs), so a change
            // settles over about 50 ms at any rate.
            g = m_fixedCoeff * g + m_fixedComplement * m_fixedGainLinear;
            data[i].re *= g;
            data[i].im *= g;
        }
        m_fixedPathGain = g;
        return;
    }

    const quint32 hangLimit = this->hangLimit();
    Complex* line = m_line.data();
    const quint32 mask = m_mask;
    quint32 read = m_readIndex;
    quint32 write = m_writeIndex;
    quint32 hang = m_hangCounter;
    double g = m_gain;

    for (unsigned int i = 0; i < count; ++i) {
        const Complex x = finiteSample(data[i]) ? data[i] : Complex{};
        // Only write is kept unmasked; because the line length is a power of two, masking stays
        // right when the unsigned count wraps.
        line[write & mask] = x;
        ++write;
        const Complex& out = line[read];
        const double p = std::max(std::max(std::fabs(x.re), std::fabs(x.im)),
                                  std::max(std::fabs(out.re), std::fabs(out.im)));
        // A silent peak gives p = 0 and t = infinity, which counts as asking for more gain and
        // lets the gain rise toward the maximum after the hang.
        const double t = m_maxAmplitudeLinear / p;
        double next = g;
        if (t > g) {
            const quint32 before = hang;
            if (hang != std::numeric_limits<quint32>::max()) // saturates instead of wrapping
                ++hang;
            // The gain rises only after more than hangLimit consecutive samples asking for more
            // gain; a peak asking for less resets the count.
            if (before > hangLimit)
                next = m_decayCoeff * g + m_decayComplement * std::min(t, m_maxGainLinear);
        } else if (t < g && t != 0.0) {
            hang = 0;
            next = m_attackCoeff * g + m_attackComplement * std::max(t, m_minGainLinear);
        }
        g = qBound(m_minGainLinear, next, m_maxGainLinear);
        data[i].re = out.re * g;
        data[i].im = out.im * g;
        read = (read + 1) & mask;
    }

    m_readIndex = read;
    m_writeIndex = write;
    m_hangCounter = hang;
    m_gain = g;
}
