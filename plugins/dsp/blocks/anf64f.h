#ifndef ANF64F_H
#define ANF64F_H

#include "norlundcomplex.h"

// Automatic notch: a complex leaky normalised-LMS predictor of 64 weights that sees
// the input 45 samples late; its prediction error is the output. Whatever stays
// predictable over the 45-sample delay (steady tones) is removed, the rest passes.
// A non-finite input sample counts as silence; should the weights ever stop being
// finite numbers (overflowing input), history and weights start again from zero.
class Anf64f
{
public:
    static constexpr int Delay = 45;
    static constexpr int Taps = 64;
    static constexpr int Length = 1024;

    Anf64f();

    // Unchanged: nothing. A change stores the flag and clears.
    void setEnable(bool enable);
    bool enable() const { return m_enabled; }
    // Zeroes history and weights; the write position stays.
    void clear();
    void process(Complex64f* data, int n);

    int writePosition() const { return m_writePos; }
    const Complex64f* weights() const { return m_weights; }

private:
    bool weightsFinite() const;

    int m_writePos = 0;
    int m_mask = Length - 1;
    int m_delay = Delay;
    double m_rate = 0.0025;
    double m_leak = 0.001;
    int m_taps = Taps;
    bool m_enabled = false;
    // Every sample is stored twice, at p and p + Length, so the Taps history entries
    // from any position p + Delay are one contiguous run.
    Complex64f m_line[2 * Length];
    Complex64f m_weights[Taps];
};

#endif // ANF64F_H
