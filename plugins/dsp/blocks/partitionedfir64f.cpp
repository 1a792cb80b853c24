#include "partitionedfir64f.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

#include "vecfft.h"
#include "vecops.h"

namespace {

constexpr int Lanes = 8;

// sum = sum over pieces of input spectrum x piece spectrum, newest input with the first
// piece. Bins go in groups of Lanes whose sums stay in registers across all pieces, so
// each product costs four loads and no store. Built twice, for the baseline
// instruction set and for processors with AVX2 and FMA, chosen when the program loads.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void sumProducts(double* __restrict sr,
    double* __restrict si, const double* __restrict inputRe, const double* __restrict inputIm,
    const double* __restrict kernelRe, const double* __restrict kernelIm, int pieces, int newest, int size)
{
    for (int k0 = 0; k0 < size; k0 += Lanes) {
        double accRe[Lanes] = {};
        double accIm[Lanes] = {};
        int slot = newest;
        for (int piece = 0; piece < pieces; ++piece) {
            const double* __restrict ar = inputRe + size_t(slot) * size_t(size) + k0;
            const double* __restrict ai = inputIm + size_t(slot) * size_t(size) + k0;
            const double* __restrict hr = kernelRe + size_t(piece) * size_t(size) + k0;
            const double* __restrict hi = kernelIm + size_t(piece) * size_t(size) + k0;
            for (int j = 0; j < Lanes; ++j) {
                accRe[j] += ar[j] * hr[j] - ai[j] * hi[j];
                accIm[j] += ar[j] * hi[j] + ai[j] * hr[j];
            }
            slot = slot == 0 ? pieces - 1 : slot - 1;
        }
        for (int j = 0; j < Lanes; ++j) {
            sr[k0 + j] = accRe[j];
            si[k0 + j] = accIm[j];
        }
    }
}

} // namespace

PartitionedFir64f::PartitionedFir64f()
{
    allocate();
}

void PartitionedFir64f::setBandwidth(double low, double high)
{
    const Snapshot before = snapshot();
    m_design.setBandwidth(low, high);
    rebuildIfChanged(before);
}

void PartitionedFir64f::setTaps(int taps)
{
    const Snapshot before = snapshot();
    m_design.setTaps(taps);
    rebuildIfChanged(before);
}

void PartitionedFir64f::setWindow(Window64f::Window shape)
{
    const Snapshot before = snapshot();
    m_design.setWindow(shape);
    rebuildIfChanged(before);
}

void PartitionedFir64f::setPartition(int samples)
{
    int p = std::clamp(samples, int(MinPartition), int(MaxPartition));
    // Multiples of four: the sums of products go over the bins eight at a time.
    while (p % 4 != 0 || !vec::fftSizeValid(2 * p))
        ++p;
    if (p == m_partition)
        return;
    m_partition = p;
    allocate();
}

void PartitionedFir64f::rebuildIfChanged(const Snapshot& before)
{
    if (snapshot() == before)
        return;
    const int pieces = (m_design.taps() + m_partition - 1) / m_partition;
    if (pieces != m_pieces)
        allocate();
    else
        rebuild();
}

// Sizes every buffer for the partition and the kernel length; the filter starts empty.
void PartitionedFir64f::allocate()
{
    const size_t size = size_t(2 * m_partition);
    m_pieces = std::max(1, (m_design.taps() + m_partition - 1) / m_partition);
    const size_t rows = size * size_t(m_pieces);
    m_kernelRe.reset(rows);
    m_kernelIm.reset(rows);
    m_inputRe.reset(rows);
    m_inputIm.reset(rows);
    m_sumRe.reset(size);
    m_sumIm.reset(size);
    m_window.reset(size);
    m_output.reset(size_t(m_partition));
    m_work.reset(size);
    m_fft.setCompositeSize(int(size));
    m_position = 0;
    m_newest = 0;
    rebuild();
}

// The piece spectra from the designer's response: its inverse transform is exactly the
// kernel that FastFir64f convolves with, normalisation included.
void PartitionedFir64f::rebuild()
{
    const int size = 2 * m_partition;
    const int taps = m_design.taps();
    const int n = m_design.fftSize();
    AlignedArray<Complex64f> kernel{size_t(n)};
    vec::copy(m_design.response(), kernel.data(), n);
    FFT64f inverse;
    if (inverse.setSize(n))
        inverse.process(kernel.data(), n, FFT64f::Inverse, FFT64f::DivInverse);
    else
        vec::zero(kernel.data(), n);

    // The inverse transform of every block divides by its size: folded in here.
    const double scale = 1.0 / size;
    Complex64f* work = m_work.data();
    for (int piece = 0; piece < m_pieces; ++piece) {
        vec::zero(work, size);
        const int first = piece * m_partition;
        const int count = std::min(m_partition, taps - first);
        if (count > 0)
            vec::copy(kernel.data() + first, work, count);
        m_fft.process(work, size, FFT64f::Forward, FFT64f::DivInverse);
        double* re = m_kernelRe.data() + size_t(piece) * size_t(size);
        double* im = m_kernelIm.data() + size_t(piece) * size_t(size);
        for (int k = 0; k < size; ++k) {
            re[k] = work[k].re * scale;
            im[k] = work[k].im * scale;
        }
    }
}

void PartitionedFir64f::clear()
{
    const size_t rows = size_t(2 * m_partition) * size_t(m_pieces);
    std::fill(m_inputRe.data(), m_inputRe.data() + rows, 0.0);
    std::fill(m_inputIm.data(), m_inputIm.data() + rows, 0.0);
    vec::zero(m_window.data(), 2 * m_partition);
    vec::zero(m_output.data(), m_partition);
    m_position = 0;
}

bool PartitionedFir64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    const int p = m_partition;
    Complex64f* gather = m_window.data() + p;
    for (int done = 0; done < n;) {
        const int len = std::min(p - m_position, n - done);
        std::memcpy(gather + m_position, data + done, sizeof(Complex64f) * size_t(len));
        std::memcpy(data + done, m_output.data() + m_position, sizeof(Complex64f) * size_t(len));
        m_position += len;
        done += len;
        if (m_position == p) {
            runBlock();
            m_position = 0;
        }
    }
    return true;
}

// One partition of new input: its spectrum joins the delay line, the sum of every
// stored spectrum times its kernel piece gives the partition's output.
void PartitionedFir64f::runBlock()
{
    const int p = m_partition;
    const int size = 2 * p;
    Complex64f* work = m_work.data();
    Complex64f* window = m_window.data();
    std::memcpy(work, window, sizeof(Complex64f) * size_t(size));
    std::memcpy(window, window + p, sizeof(Complex64f) * size_t(p));
    m_fft.process(work, size, FFT64f::Forward, FFT64f::DivInverse);

    m_newest = m_newest + 1 == m_pieces ? 0 : m_newest + 1;
    double* xr = m_inputRe.data() + size_t(m_newest) * size_t(size);
    double* xi = m_inputIm.data() + size_t(m_newest) * size_t(size);
    for (int k = 0; k < size; ++k) {
        xr[k] = work[k].re;
        xi[k] = work[k].im;
    }

    double* sr = m_sumRe.data();
    double* si = m_sumIm.data();
    sumProducts(sr, si, m_inputRe.data(), m_inputIm.data(), m_kernelRe.data(), m_kernelIm.data(), m_pieces, m_newest,
        size);
    for (int k = 0; k < size; ++k) {
        work[k].re = sr[k];
        work[k].im = si[k];
    }
    // No division: the kernel pieces carry it.
    m_fft.process(work, size, FFT64f::Inverse, FFT64f::DivForward);
    std::memcpy(m_output.data(), work + p, sizeof(Complex64f) * size_t(p));
}
