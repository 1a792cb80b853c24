#ifndef PARTITIONEDFIR64F_H
#define PARTITIONEDFIR64F_H

#include <QtGlobal>

#include "alignedarray.h"
#include "fastfir64f.h"
#include "fft64f.h"
#include "norlundcomplex.h"
#include "window64f.h"

// The band-pass filter of FastFir64f (same kernel, same normalisation, same sign) run
// as a uniformly partitioned overlap-save convolution: the kernel is cut into pieces
// of `partition` taps, each kept as a spectrum of 2 x partition points, and every
// `partition` input samples cost one small transform pair plus one multiply-add per
// piece, however short the caller's blocks are. A long kernel fed a few dozen samples
// per call thus costs a fraction of a transform sized for the whole kernel.
//
// The price is latency: the output is the kernel's convolution delayed by exactly
// `partition` samples beyond the kernel's own delay, whatever the call lengths, so the
// output for a given input never depends on how it was cut into blocks.
class PartitionedFir64f
{
public:
    static constexpr int DefaultPartition = 64;
    static constexpr int MinPartition = 8;
    static constexpr int MaxPartition = 4096;

    PartitionedFir64f();
    PartitionedFir64f(const PartitionedFir64f&) = delete;
    PartitionedFir64f& operator=(const PartitionedFir64f&) = delete;

    // As FastFir64f: a filter never configured outputs zeros; unchanged values cost nothing.
    void setBandwidth(double low, double high);
    void setTaps(int taps);
    void setWindow(Window64f::Window shape);
    // Clamped to [MinPartition, MaxPartition] and rounded up to a multiple of four whose
    // transform (twice the length) has no prime factor above 5: 200 is kept, 97 becomes
    // 100. A length that divides the kernel evenly wastes nothing on a last, short piece.
    // Changing it empties the filter.
    void setPartition(int samples);

    void clear();
    bool process(Complex64f* data, int n);

    int partition() const { return m_partition; }
    // Samples from input to output beyond the kernel's own centre delay.
    int latency() const { return m_partition; }
    int taps() const { return m_design.taps(); }
    double low() const { return m_design.low(); }
    double high() const { return m_design.high(); }
    Window64f::Window window() const { return m_design.window(); }
    // The kernel's design (response, transform size) as FastFir64f holds it.
    const FastFir64f& design() const { return m_design; }

private:
    struct Snapshot {
        int taps;
        double low, high;
        Window64f::Window shape;
        bool operator==(const Snapshot& o) const
        {
            return taps == o.taps && low == o.low && high == o.high && shape == o.shape;
        }
    };
    Snapshot snapshot() const { return {m_design.taps(), m_design.low(), m_design.high(), m_design.window()}; }
    void rebuildIfChanged(const Snapshot& before);
    void allocate();
    void rebuild();
    void runBlock();

    FastFir64f m_design;
    FFT64f m_fft;
    int m_partition = DefaultPartition;
    int m_pieces = 0;   // kernel pieces, each `partition` taps
    int m_position = 0; // input samples gathered towards the next block
    int m_newest = 0;   // slot of the newest input spectrum
    // Piece spectra and input spectra, split into real and imaginary parts so that the
    // multiply-add runs on plain arrays: m_pieces rows of 2 x partition values.
    AlignedArray<double> m_kernelRe, m_kernelIm, m_inputRe, m_inputIm;
    AlignedArray<double> m_sumRe, m_sumIm;
    AlignedArray<Complex64f> m_window; // last two partitions of input
    AlignedArray<Complex64f> m_output; // the current partition's results
    AlignedArray<Complex64f> m_work;
};

#endif // PARTITIONEDFIR64F_H
