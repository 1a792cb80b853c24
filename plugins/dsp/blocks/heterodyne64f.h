#ifndef HETERODYNE64F_H
#define HETERODYNE64F_H

#include "alignedarray.h"
#include "norlundcomplex.h"

// Frequency shifter: multiplies the signal by a unit tone whose phase runs on from
// block to block and across frequency changes.
class Heterodyne64f
{
public:
    Heterodyne64f();

    // f in cycles per sample; the signal moves by -f. The tone frequency is kept in
    // [0, 1): -f modulo 1, and 0.5 for f outside [-0.5, 0.5) or not a number.
    void setOsc(double f);
    double toneFrequency() const { return m_frequency; }
    double phase() const { return m_phase; }

    // Any length; long blocks are shifted in pieces with the same result.
    bool process(Complex64f* data, int n);
    int status() const { return m_status; }

private:
    static constexpr int ToneBlock = 1024;

    int m_status = 0;
    double m_frequency = 0.0;
    double m_phase = 0.0;
    AlignedArray<Complex64f> m_tone;
};

#endif // HETERODYNE64F_H
