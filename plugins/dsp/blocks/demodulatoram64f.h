#ifndef DEMODULATORAM64F_H
#define DEMODULATORAM64F_H

#include "alignedarray.h"
#include "demodulatorpost64f.h"
#include "norlundcomplex.h"

// Envelope AM demodulator: |x| into I and Q, then a complex post filter over
// 0 .. post filter Hz (gain -1, see FastFir64f) and the DC blocker.
class DemodulatorAM64f
{
public:
    static constexpr int MagnitudeBlock = 16384;

    DemodulatorAM64f();
    DemodulatorAM64f(const DemodulatorAM64f&) = delete;
    DemodulatorAM64f& operator=(const DemodulatorAM64f&) = delete;

    // Both ignore unchanged (fuzzy-equal) and non-finite values; rates must be above 0.
    void setSampleRate(double hz);
    void setPostFilter(double hz);
    void clear();
    bool process(Complex64f* data, int n);

    double sampleRate() const { return m_sampleRate; }
    double postFilter() const { return m_postFilter; }
    int status() const { return m_status; }
    const FastFir64f& filter() const { return m_post.filter(); }

private:
    void updateBand();

    int m_status = 0;
    double m_sampleRate = 44100.0;
    double m_postFilter = 5000.0;
    DemodulatorPost64f m_post;
    AlignedArray<double> m_magnitude;
};

#endif // DEMODULATORAM64F_H
