#ifndef DEMODULATORWFM64F_H
#define DEMODULATORWFM64F_H

#include "fastfir64f.h"
#include "norlundcomplex.h"

// Wide-band FM at the I/Q rate: the phase step between samples (pi/2 per sample at
// 192 kHz gives about 1, scaled by rate / 192 kHz so that a deviation in hertz gives
// the same level at every rate), 50 us de-emphasis, then a 700-tap filter of +-15 kHz.
class DemodulatorWFM64f
{
public:
    DemodulatorWFM64f();
    DemodulatorWFM64f(const DemodulatorWFM64f&) = delete;
    DemodulatorWFM64f& operator=(const DemodulatorWFM64f&) = delete;

    // Ignores unchanged (fuzzy-equal) and non-finite rates and rates not above 0. The
    // flag has no effect.
    void setSampleRate(double hz, bool stereo);
    void clear();
    bool process(Complex64f* data, int n);

    double sampleRate() const { return m_sampleRate; }
    double deemphasis() const { return m_deemphasis; }
    // Output per radian of phase step.
    double discriminatorGain() const { return m_gain; }
    const FastFir64f& filter() const { return m_fir; }

private:
    void updateBand();

    double m_sampleRate = 192000.0;
    double m_prevRe = 0.0;
    double m_prevIm = 0.0; // the previous sample, conjugated
    FastFir64f m_fir;
    double m_stateRe = 0.0;
    double m_stateIm = 0.0;
    double m_deemphasis = 0.09892489427870943;
    double m_gain = 0.6366197723675814; // 2 / pi at 192 kHz
};

#endif // DEMODULATORWFM64F_H
