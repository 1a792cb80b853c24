#ifndef DEMODULATORSAM64F_H
#define DEMODULATORSAM64F_H

#include "demodulatorpost64f.h"
#include "norlundcomplex.h"

// Synchronous AM: a second-order loop (30 Hz) turns the signal by its carrier phase;
// the real part of the turned signal, then the post filter over 0 .. post filter Hz
// and the DC blocker. The loop settles with the carrier at phase pi, so the envelope
// comes out negated before the filter; omega runs at minus the carrier's offset.
class DemodulatorSAM64f
{
public:
    DemodulatorSAM64f();
    DemodulatorSAM64f(const DemodulatorSAM64f&) = delete;
    DemodulatorSAM64f& operator=(const DemodulatorSAM64f&) = delete;

    // Both ignore unchanged (fuzzy-equal) and non-finite values; rates must be above 0.
    void setSampleRate(double hz);
    void setPostFilter(double hz);
    // Filters only: the loop keeps its phase and frequency.
    void clear();
    bool process(Complex64f* data, int n);

    double sampleRate() const { return m_sampleRate; }
    double postFilter() const { return m_postFilter; }
    double theta() const { return m_theta; }
    double omega() const { return m_omega; }
    double alpha() const { return m_alpha; }
    double beta() const { return m_beta; }
    const FastFir64f& filter() const { return m_post.filter(); }

private:
    void updateBand();

    double m_sampleRate = 44100.0;
    double m_postFilter = 5000.0;
    DemodulatorPost64f m_post;
    double m_theta = 0.0;
    double m_omega = 0.0;
    double m_omegaMin = -1000.0;
    double m_omegaMax = 1000.0;
    double m_alpha = 0.004274275719169786;
    double m_beta = 4.567358230871099e-6;
};

#endif // DEMODULATORSAM64F_H
