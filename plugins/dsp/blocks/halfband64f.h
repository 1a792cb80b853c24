#ifndef HALFBAND64F_H
#define HALFBAND64F_H

#include <vector>

#include "alignedarray.h"
#include "norlundcomplex.h"

// One two-to-one decimation stage: a half-band low-pass (Kaiser-windowed, every second
// tap zero, the centre tap 1/2, unity gain at 0 Hz) evaluated only at the samples it
// keeps. Designed for a pass band [-pass, pass] Hz at the input rate; everything that
// would fold into that band (from rate/2 - pass upwards) is rejected by at least the
// attenuation asked. The kept phase runs on from call to call, so any cut of a stream
// into blocks gives the same output.
class HalfBand64f
{
public:
    // Longest piece handled at once; longer calls run in pieces of this many samples.
    static constexpr int Chunk = 4096;
    static constexpr int MaxPairs = 512;

    HalfBand64f() = default;
    HalfBand64f(const HalfBand64f&) = delete;
    HalfBand64f& operator=(const HalfBand64f&) = delete;
    HalfBand64f(HalfBand64f&&) = default;
    HalfBand64f& operator=(HalfBand64f&&) = default;

    // False (stage unchanged) when pass is not inside (0, rate / 4).
    bool design(double rate, double pass, double attenuationDb);
    void clear();
    // Decimates the n samples in place and returns how many it wrote (n/2, rounded by
    // the running phase). n below 1 or a null array gives 0.
    int process(Complex64f* data, int n);

    int taps() const { return m_pairs > 0 ? 4 * m_pairs - 1 : 0; }
    // Input samples from a sample to the output it is centred in.
    int delay() const { return m_pairs > 0 ? 2 * m_pairs - 1 : 0; }
    // The non-zero side taps, nearest the centre first (offsets 1, 3, 5, ...).
    const std::vector<double>& sideTaps() const { return m_side; }
    // Largest magnitude of the response from rate/2 - pass to rate/2, in dB.
    static double stopbandDb(const std::vector<double>& side, double stopStart);

private:
    std::vector<double> m_side;
    int m_pairs = 0;
    int m_history = 0;
    bool m_keepNext = true; // whether the next input sample completes an output
    AlignedArray<Complex64f> m_buffer;
};

#endif // HALFBAND64F_H
