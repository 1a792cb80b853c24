#include "fastfir64f.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vecfft.h"
#include "veclib.h"
#include "vecops.h"

namespace {

constexpr double Pi = 3.141592653589793238462643383279502884;

// data *= factor, element by element; built for the baseline instruction set and for
// AVX2 with FMA, chosen when the program loads.
template <typename T>
inline __attribute__((always_inline)) void multiplyBody(const Norlund::complex<T>* __restrict factor,
    Norlund::complex<T>* __restrict data, int n)
{
    for (int i = 0; i < n; ++i) {
        const T a = data[i].re, b = data[i].im;
        const T c = factor[i].re, d = factor[i].im;
        data[i].re = a * c - b * d;
        data[i].im = a * d + b * c;
    }
}

__attribute__((target_clones("arch=x86-64-v3", "default"))) void multiply(const Complex64f* __restrict factor,
    Complex64f* __restrict data, int n)
{
    multiplyBody(factor, data, n);
}

__attribute__((target_clones("arch=x86-64-v3", "default"))) void multiply(const Complex32f* __restrict factor,
    Complex32f* __restrict data, int n)
{
    multiplyBody(factor, data, n);
}

} // namespace

FastFir64f::FastFir64f()
    : m_fftSize(calcFftSize(m_taps + BlockSize - 1))
    , m_response(size_t(m_fftSize))
    , m_scaled(size_t(m_fftSize))
    , m_overlap(size_t(m_fftSize))
    , m_work(size_t(m_fftSize))
{
    m_windowGen.setSize(50);
    m_windowGen.setWindow(m_shape);
    // Prepared now so that a filter nobody has configured yet quietly outputs zeros
    // instead of warning on every block.
    m_fft.setSize(m_fftSize);
}

void FastFir64f::setBandwidth(double low, double high)
{
    if (!std::isfinite(low) || !std::isfinite(high))
        return;
    low = qBound(-0.5, low, 0.5);
    high = qBound(-0.5, high, 0.5);
    if (qFuzzyCompare(low, m_low) && qFuzzyCompare(high, m_high))
        return;
    m_low = low;
    m_high = high;
    calc(m_low, m_high, quint32(m_taps));
}

void FastFir64f::setTaps(int taps)
{
    taps = qBound(1, taps, Capacity - m_blockSize + 1);
    if (taps == m_taps)
        return;
    m_taps = taps;
    m_windowGen.setSize(taps);
    calc(m_low, m_high, quint32(m_taps));
}

void FastFir64f::setBlockSize(int block)
{
    block = qBound(1, block, Capacity - m_taps + 1);
    if (block == m_blockSize)
        return;
    m_blockSize = block;
    calc(m_low, m_high, quint32(m_taps));
}

void FastFir64f::setFittedTransform(bool fitted)
{
    if (fitted == m_fitted)
        return;
    m_fitted = fitted;
    calc(m_low, m_high, quint32(m_taps));
}

void FastFir64f::setSingleTransforms(bool single)
{
    if (single == m_single)
        return;
    m_single = single;
    calc(m_low, m_high, quint32(m_taps));
}

void FastFir64f::setWindow(Window64f::Window shape)
{
    if (shape == m_shape)
        return;
    m_shape = shape;
    m_windowGen.setWindow(shape);
    calc(m_low, m_high, quint32(m_taps));
}

int FastFir64f::calcFftSize(int n)
{
    int size = 2;
    while (size < n && size < (1 << 30))
        size <<= 1;
    return size;
}

int FastFir64f::fittedSize(int n)
{
    const int power = calcFftSize(n);
    int best = power;
    for (int factor : {3, 5})
        for (int size = factor; size < best; size *= 2)
            if (size >= n)
                best = size;
    return best;
}

void FastFir64f::calc(double low, double high, quint32 taps)
{
    const int n = int(qMin<quint32>(qMax<quint32>(taps, 1u), quint32(Capacity - m_blockSize + 1)));
    m_fftSize = m_fitted ? fittedSize(n + m_blockSize - 1) : calcFftSize(n + m_blockSize - 1);
    resizeBuffers(m_fftSize);
    Complex64f* r = m_response.data();

    m_status = vec::zero(r, m_fftSize);
    if (m_status != vec::Ok)
        qWarning() << Q_FUNC_INFO << __LINE__ << " : " << vec::statusText(m_status);
    vec::zero(m_scaled.data(), m_fftSize);

    const double d = low - high;
    const double s = low + high;
    const int h = n / 2;
    // A band of zero width (or non-finite edges) has no kernel to normalise: the
    // response stays zero and the filter silent. Swapped edges pass the same band with
    // the opposite sign.
    const bool band = std::isfinite(d) && std::isfinite(s) && d != 0.0;
    if (band) {
        for (int j = 0; j < n; ++j) {
            const int k = j - h + 1;
            const double g = k == 0 ? d : std::sin(Pi * d * k) / (Pi * k);
            r[j].re = 2.0 * g * std::cos(Pi * s * k);
            r[j].im = 2.0 * g * std::sin(Pi * s * k);
        }
        if (m_windowGen.size() != n)
            m_windowGen.setWindow(m_shape, n);
        m_windowGen.process(r, n);
    }

    if (m_fft.size() != m_fftSize)
        m_fft.setCompositeSize(m_fftSize);
    prepareSingle();
    if (!band)
        return;

    m_fft.process(r, m_fftSize, FFT64f::Forward, FFT64f::DivForward);

    double lo = 0.0, hi = 0.0;
    m_status = vec::minMax(&r->re, 2 * m_fftSize, lo, hi);
    if (m_status != vec::Ok)
        qWarning() << Q_FUNC_INFO << __LINE__ << " : " << vec::statusText(m_status);
    const double peak = qMax(std::fabs(lo), std::fabs(hi));
    if (!(peak > 0.0) || !std::isfinite(peak)) {
        vec::zero(r, m_fftSize);
        return;
    }
    m_status = vec::mulC(1.0 / peak, &r->re, 2 * m_fftSize);
    if (m_status != vec::Ok)
        qWarning() << Q_FUNC_INFO << __LINE__ << " : " << vec::statusText(m_status);
    scaleResponse();
}

// The response with the inverse transform's division folded in, so that a block costs
// one pass over the spectrum instead of two.
void FastFir64f::scaleResponse()
{
    const double k = 1.0 / m_fftSize;
    const Complex64f* r = m_response.data();
    Complex64f* out = m_scaled.data();
    for (int i = 0; i < m_fftSize; ++i)
        out[i] = Complex64f{r[i].re * k, r[i].im * k};
    if (!m_single)
        return;
    Complex32f* single = m_scaled32.data();
    for (int i = 0; i < m_fftSize; ++i)
        single[i] = Complex32f{float(out[i].re), float(out[i].im)};
}

// Buffers and plans of the single-precision path for the current transform, emptied
// (a silent response) until the kernel's is copied in; the buffers are released when
// not used (the transform keeps its plans, shared process-wide anyway).
void FastFir64f::prepareSingle()
{
    if (!m_single) {
        m_scaled32.reset();
        m_work32.reset();
        return;
    }
    const size_t length = size_t(m_fftSize);
    if (m_scaled32.size() != length) {
        m_scaled32.reset(length);
        m_work32.reset(length);
    }
    std::fill(m_scaled32.data(), m_scaled32.data() + length, Complex32f{});
    if (m_fft32.size() != m_fftSize)
        m_fft32.setCompositeSize(m_fftSize);
}

// The buffers hold one transform each, not the capacity: a channel runs about ten
// filters, most of them short. The overlap keeps what still fits; the part beyond a
// shorter transform can no longer come out in time.
void FastFir64f::resizeBuffers(int size)
{
    const size_t length = size_t(size);
    if (m_response.size() != length) {
        m_response.reset(length);
        m_scaled.reset(length);
    }
    if (m_work.size() != length)
        m_work.reset(length);
    if (m_overlap.size() != length) {
        AlignedArray<Complex64f> overlap(length);
        if (!m_overlap.isNull() && !overlap.isNull())
            vec::copy(m_overlap.data(), overlap.data(), int(qMin(length, m_overlap.size())));
        m_overlap = std::move(overlap);
    }
}

void FastFir64f::clear()
{
    m_status = vec::zero(m_overlap.data(), int(m_overlap.size()));
    if (m_status != vec::Ok)
        qWarning() << Q_FUNC_INFO << __LINE__ << " : " << vec::statusText(m_status);
}

bool FastFir64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    for (int done = 0; done < n; done += m_blockSize) {
        const int len = qMin(m_blockSize, n - done);
        if (m_single)
            processSingle(data + done, len);
        else if (!processBlock(data + done, len, Q_FUNC_INFO))
            return false;
    }
    return true;
}

// One block with single-precision transforms; the overlap stays in double.
void FastFir64f::processSingle(Complex64f* data, int n)
{
    const int size = m_fftSize;
    Complex32f* work = m_work32.data();
    Complex64f* overlap = m_overlap.data();
    for (int k = 0; k < n; ++k)
        work[k] = Complex32f{float(data[k].re), float(data[k].im)};
    std::fill(work + n, work + size, Complex32f{});
    m_fft32.process(work, size, FFT32f::Forward, FFT32f::DivInverse);
    multiply(m_scaled32.data(), work, size);
    m_fft32.process(work, size, FFT32f::Inverse, FFT32f::DivForward);
    for (int k = 0; k < n; ++k) {
        data[k].re = double(work[k].re) + overlap[k].re;
        data[k].im = double(work[k].im) + overlap[k].im;
    }
    for (int k = n; k < size; ++k) {
        overlap[k - n].re = double(work[k].re) + overlap[k].re;
        overlap[k - n].im = double(work[k].im) + overlap[k].im;
    }
    std::fill(overlap + (size - n), overlap + size, Complex64f{});
    m_status = vec::Ok;
}

// One block: transform, multiply by the scaled response, transform back, and overlap-
// add in one pass that also emits the first n samples and moves the rest down.
bool FastFir64f::processBlock(Complex64f* data, int n, const char* signature)
{
    const int size = m_fftSize;
    Complex64f* work = m_work.data();
    Complex64f* overlap = m_overlap.data();
    auto failed = [&](int status) {
        m_status = status;
        if (status == vec::Ok)
            return false;
        qWarning() << signature << __LINE__ << "(" << n << "): " << vec::statusText(status);
        return true;
    };

    if (n < size && failed(vec::zero(work + n, size - n)))
        return false;
    if (failed(vec::copy(data, work, n)))
        return false;
    m_fft.process(work, size, FFT64f::Forward, FFT64f::DivInverse);
    multiply(m_scaled.data(), work, size);
    // No division: the scaled response carries it.
    m_fft.process(work, size, FFT64f::Inverse, FFT64f::DivForward);
    for (int k = 0; k < n; ++k) {
        data[k].re = work[k].re + overlap[k].re;
        data[k].im = work[k].im + overlap[k].im;
    }
    for (int k = n; k < size; ++k) {
        overlap[k - n].re = work[k].re + overlap[k].re;
        overlap[k - n].im = work[k].im + overlap[k].im;
    }
    m_status = vec::Ok;
    return !failed(vec::zero(overlap + (size - n), n));
}
