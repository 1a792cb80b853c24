#ifndef LIMITER_H
#define LIMITER_H

#include "norlundcomplex.h"

// Peak limiter: the gain drops with the attack time when a sample would exceed
// magnitude 1, holds for the hang time and recovers with the decay time. The gain
// never rises above 1. Setters ignore unchanged and non-finite values.
class Limiter
{
public:
    void setEnable(bool enable) { m_enabled = enable; }
    bool enable() const { return m_enabled; }

    // Resets the gain to 1 and the hang counter. Rates must be above 0.
    void setSampleRate(double hz);
    void setAttack(double ms); // clamped to [0.01, 100]
    void setDecay(double ms);  // clamped to [1, 100]
    void setHangTime(unsigned int ms); // clamped to [1, 3000]

    double sampleRate() const { return m_sampleRate; }
    double attack() const { return m_attack; }
    double decay() const { return m_decay; }
    unsigned int hangTime() const { return m_hangTime; }
    double gain() const { return m_gain; }

    void process(Complex64f* data, unsigned int n);

private:
    void updateAttack();
    void updateDecay();

    bool m_enabled = false;
    double m_sampleRate = 48000.0;
    double m_attack = 1.0;
    double m_decay = 20.0;
    double m_gain = 1.0;
    unsigned int m_hangTime = 20;
    unsigned int m_hangCounter = 0;
    double m_attackComplement = 0.02061781866875989;
    double m_attackCoeff = 0.9793821813312401;
    double m_decayComplement = 0.0010411243202754772;
    double m_decayCoeff = 0.9989588756797245;
    double m_hangSeconds = 0.02;
};

#endif // LIMITER_H
