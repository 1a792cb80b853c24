#ifndef EL_AGC64F_H
#define EL_AGC64F_H

#include <QtGlobal>

#include <vector>

#include "norlundcomplex.h"

// Look-ahead peak AGC, in place on complex samples. While enabled the signal is
// delayed by a look-ahead of 20 attack times; the gain falls with the attack as soon
// as a louder peak enters the look-ahead, holds for the hang time after its last fall
// and then rises with the decay, so output peaks stay at magnitude 1. While disabled a
// fixed gain is applied through a 50 ms smoothing, with no delay.
//
// The setters recompute on every call (no comparison with the stored value) and
// ignore arguments that are not finite numbers; sample rates must be above 0.
// A non-finite input sample enters the look-ahead as silence.
class El_Agc64f
{
public:
    El_Agc64f();

    void setEnable(bool enable) { m_enable = enable; }
    void setMaxGain(double dB);   // [minimum gain + 1, 120]
    void setMinGain(double dB);   // [-60, maximum gain - 1]
    void setFixedGain(double dB); // [-60, 120]
    // Resets both gains to 1 and the look-ahead to its full length.
    void setSampleRate(double hz);
    // Restarts the look-ahead with the length in force before the call.
    void setAttack(double ms);          // [0.1, 5]
    void setDecay(double ms);           // [10, 3000]
    void setHangTime(unsigned int ms);  // [10, 3000]

    // Zeroes the look-ahead; gains, positions and the hang counter stay.
    void clear();
    void process(Complex* data, unsigned int count);
    void init();

    bool enable() const { return m_enable; }
    double sampleRate() const { return m_sampleRate; }
    double attack() const { return m_attack; }
    double decay() const { return m_decay; }
    double maxGain() const { return m_maxGain; }
    double minGain() const { return m_minGain; }
    double fixedGain() const { return m_fixedGain; }
    unsigned int hangTime() const { return m_hangTime; }
    // Look-ahead length D the time setters derive, and the delay line's length.
    quint32 lookAhead() const { return m_lookAhead; }
    quint32 lineLength() const { return m_mask + 1; }
    // Samples between a sample entering and leaving the look-ahead right now.
    quint32 delay() const { return (m_writeIndex - m_readIndex) & m_mask; }
    // Samples the gain holds after its last fall before it may rise.
    quint32 hangLimit() const;
    double gain() const { return m_gain; }
    double fixedPathGain() const { return m_fixedPathGain; }

    // The longest look-ahead the AGC keeps, whatever the rate.
    static constexpr quint32 MaxLookAhead = 1u << 22;

private:
    static double linear(double dB);

    bool m_enable = true;
    double m_sampleRate = 48000.0;
    double m_attack = 1.0;
    double m_decay = 400.0;
    double m_maxGain = 0.0;
    double m_minGain = -20.0;
    double m_fixedGain = 0.0;
    double m_maxAmplitude = 0.0;
    unsigned int m_hangTime = 400;
    quint32 m_lookAhead = 0;
    double m_attackCoeff = 0.0;
    double m_attackComplement = 1.0;
    double m_decayCoeff = 0.0;
    double m_decayComplement = 1.0;
    double m_hangSeconds = 0.4;
    double m_minGainLinear = 0.1;
    double m_maxGainLinear = 1.0;
    double m_fixedGainLinear = 1.0;
    double m_maxAmplitudeLinear = 1.0;
    double m_gain = 1.0;
    double m_fixedPathGain = 1.0;
    double m_fixedCoeff = 0.0;
    double m_fixedComplement = 1.0;
    quint32 m_mask = 0;
    quint32 m_readIndex = 0;
    quint32 m_writeIndex = 0;
    quint32 m_hangCounter = 0;
    std::vector<Complex> m_line;
};

#endif // EL_AGC64F_H
