#ifndef FASTFIR64F_H
#define FASTFIR64F_H

#include <QtGlobal>

#include "alignedarray.h"
#include "fft32f.h"
#include "fft64f.h"
#include "norlundcomplex.h"
#include "window64f.h"

// Complex band-pass FIR filter by fast convolution (overlap-add, blocks of at most
// 256 samples unless the owner asks for longer ones). The kernel is a windowed sinc moved to the band centre; its frequency
// response is normalised so that its largest real or imaginary part is 1. Band edges
// are in cycles per sample. A band with low below high passes with gain -1, the same
// band with its edges swapped with gain +1; an empty band gives silence.
class FastFir64f
{
public:
    // The longest transform: taps + block - 1 never exceeds it.
    static constexpr int Capacity = 32768;
    static constexpr int BlockSize = 256;
    static constexpr int MaxTaps = Capacity - (BlockSize - 1);

    FastFir64f();
    FastFir64f(const FastFir64f&) = delete;
    FastFir64f& operator=(const FastFir64f&) = delete;

    // Edges are clamped to [-0.5, 0.5]; non-finite edges are refused.
    void setBandwidth(double low, double high);
    // Clamped to [1, MaxTaps] and to what the block size leaves of the capacity.
    void setTaps(int taps);
    // Longest piece one transform handles; the transform spans taps + block - 1. Long
    // kernels run far cheaper with long blocks: the transforms per sample fall with the
    // block length while the result stays the same. Clamped to [1, Capacity - taps + 1].
    void setBlockSize(int block);
    int blockSize() const { return m_blockSize; }
    // A transform of taps + block - 1 points rounded up to a power of two, or to three
    // or five times one, whichever is least: for an owner whose blocks have one known
    // length, the next power of two alone could cost a third more per block. (Sizes
    // with more threes and fives fit closer but run slower per point.)
    void setFittedTransform(bool fitted);
    bool fittedTransform() const { return m_fitted; }
    // The transforms and the product in single precision, the overlap and the output in
    // double: less than half the time per block, at a rounding noise near -140 dB of the
    // signal, well below any converter's. Meant for signals that leave the program.
    void setSingleTransforms(bool single);
    bool singleTransforms() const { return m_single; }
    void setWindow(Window64f::Window shape);

    static int calcFftSize(int n);
    // The least size not below n of the form 2^k, 3 x 2^k or 5 x 2^k.
    static int fittedSize(int n);
    void calc(double low, double high, quint32 taps);

    void clear();
    bool process(Complex64f* data, int n);

    int taps() const { return m_taps; }
    double low() const { return m_low; }
    double high() const { return m_high; }
    Window64f::Window window() const { return m_shape; }
    int fftSize() const { return m_fftSize; }
    int status() const { return m_status; }
    // The stored, normalised frequency response: fftSize() entries.
    const Complex64f* response() const { return m_response.data(); }

private:
    bool processBlock(Complex64f* data, int n, const char* signature);
    void processSingle(Complex64f* data, int n);
    void prepareSingle();
    void resizeBuffers(int size);
    void scaleResponse();

    int m_status = 0;
    int m_taps = 512;
    int m_blockSize = BlockSize;
    bool m_fitted = false;
    bool m_single = false;
    double m_low = -0.1;
    double m_high = 0.1;
    Window64f::Window m_shape = Window64f::BlackmanNuttall;
    FFT64f m_fft;
    Window64f m_windowGen;
    int m_fftSize;
    AlignedArray<Complex64f> m_response;
    AlignedArray<Complex64f> m_scaled;
    AlignedArray<Complex64f> m_overlap;
    AlignedArray<Complex64f> m_work;
    // Single-precision transforms: their plan, the scaled response and scratch.
    FFT32f m_fft32;
    AlignedArray<Complex32f> m_scaled32;
    AlignedArray<Complex32f> m_work32;
};

#endif // FASTFIR64F_H
