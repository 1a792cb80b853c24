#ifndef DEMODULATORNFM64F_H
#define DEMODULATORNFM64F_H

#include "demodulatorpost64f.h"
#include "norlundcomplex.h"

// Narrow-band FM by a phase-locked loop (3 kHz): the loop frequency, less its slow
// average, scaled so that about 11111 Hz deviation is full scale and clipped to
// [-1, 1], then a 12-tap filter of +-100 Hz (so short that it is little more than a
// gentle low-pass) and the DC blocker.
class DemodulatorNFM64f
{
public:
    DemodulatorNFM64f();
    DemodulatorNFM64f(const DemodulatorNFM64f&) = delete;
    DemodulatorNFM64f& operator=(const DemodulatorNFM64f&) = delete;

    // Ignores unchanged (fuzzy-equal) and non-finite values and rates not above 0.
    void setSampleRate(double hz);
    // Loop phase, average and filters; the loop frequency stays.
    void clear();
    bool process(Complex64f* data, int n);

    double sampleRate() const { return m_sampleRate; }
    double theta() const { return m_theta; }
    double omega() const { return m_omega; }
    double alpha() const { return m_alpha; }
    double beta() const { return m_beta; }
    double outputScale() const { return m_outputScale; }
    const FastFir64f& filter() const { return m_post.filter(); }

private:
    void updateBand();

    double m_sampleRate = 44100.0;
    double m_halfWidth = 100.0;
    DemodulatorPost64f m_post;
    double m_theta = 0.0;
    double m_alpha = 0.42742757191697867;
    double m_beta = 0.04567358230871099;
    double m_omega = 0.0;
    double m_omegaMin = -1000.0;
    double m_omegaMax = 1000.0;
    double m_average = 0.0;
    double m_outputScale = 0.6316859691317326;
};

#endif // DEMODULATORNFM64F_H
