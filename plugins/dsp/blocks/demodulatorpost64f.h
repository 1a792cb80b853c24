#ifndef DEMODULATORPOST64F_H
#define DEMODULATORPOST64F_H

#include "dcblock64f.h"
#include "fastfir64f.h"
#include "norlundcomplex.h"

// The stage the AM, SAM and NFM demodulators end with: a complex FIR over a band,
// then the DC blocker.
class DemodulatorPost64f
{
public:
    DemodulatorPost64f(int taps, double sampleRate);

    // The DC blocker's rate (which clears it); rates must be finite and above 0.
    void setSampleRate(double hz);
    // Cycles per sample.
    void setBand(double low, double high) { m_fir.setBandwidth(low, high); }
    void clear();
    // When the filter fails: a warning with the caller's signature, the DC blocker
    // skipped, false.
    bool process(Complex64f* data, int n, const char* signature);

    const FastFir64f& filter() const { return m_fir; }

private:
    DcBlock64f m_dcBlock;
    FastFir64f m_fir;
};

#endif // DEMODULATORPOST64F_H
