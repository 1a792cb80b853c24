#ifndef DCBLOCK64F_H
#define DCBLOCK64F_H

#include "norlundcomplex.h"

// First-order DC blocker on I and Q: y = x - x1 + R y1, R = exp(-1000 / (rate x tau)).
// Setters ignore values that are not finite or not above 0. When the state would
// stop being a finite number (a non-finite or overflowing input) it is cleared and
// that sample comes out as 0.
class DcBlock64f
{
public:
    void setSampleRate(double hz); // also clears the state
    void setTau(float ms);         // the state stays
    void clear();
    void process(Complex64f* data, int n);

    double pole() const { return m_pole; }
    double tau() const { return m_tau; }
    double sampleRate() const { return m_sampleRate; }

private:
    void updatePole();

    double m_pole = 0.9793821813312401;
    double m_tau = 1.0;
    double m_sampleRate = 48000.0;
    double m_prevInRe = 0.0;
    double m_prevInIm = 0.0;
    double m_prevOutRe = 0.0;
    double m_prevOutIm = 0.0;
};

#endif // DCBLOCK64F_H
