/*
 * Element-wise vector routines written as plain loops, plus a complex tone generator. Every
 * routine first passes its arrays and length through check and returns that status unchanged when
 * it is nonzero, writing nothing; otherwise it returns Ok. Arithmetic routines work in place on
 * data. The explicit instantiations below fix which types link. tone keeps its running phase in
 * the caller's variable, so consecutive calls join into one continuous sinusoid.
 */
#include "vecops.h"

#include <cmath>

namespace vec {

template <typename T>
int zero(T* dst, int n)
{
    if (int s = check(dst, n))
        return s;
    for (int i = 0; i < n; ++i)
        dst[i] = T{};
    return Ok;
}

template <typename T>
int set(T value, T* dst, int n)
{
    if (int s = check(dst, n))
        return s;
    for (int i = 0; i < n; ++i)
        dst[i] = value;
    return Ok;
}

template <typename T>
int copy(const T* src, T* dst, int n)
{
    if (int s = check(src, dst, n))
        return s;
    for (int i = 0; i < n; ++i)
        dst[i] = src[i];
    return Ok;
}

template <typename T>
int mulC(T value, T* data, int n)
{
    if (int s = check(data, n))
        return s;
    for (int i = 0; i < n; ++i)
        data[i] *= value;
    return Ok;
}

template <typename T>
int mul(const T* table, T* data, int n)
{
    if (int s = check(table, data, n))
        return s;
    for (int i = 0; i < n; ++i)
        data[i] *= table[i];
    return Ok;
}

template <typename T>
int mul(const T* table, Norlund::complex<T>* data, int n)
{
    if (int s = check(table, data, n))
        return s;
    for (int i = 0; i < n; ++i) {
        data[i].re *= table[i];
        data[i].im *= table[i];
    }
    return Ok;
}

// Full complex product (a+jb)(c+jd) = (ac-bd) + j(ad+bc). a and b are read before data[i] is
// written, so the imaginary part still uses the old real part. Example: (1+2j)(3+4j) gives -5+10j.
template <typename T>
int mul(const Norlund::complex<T>* factor, Norlund::complex<T>* data, int n)
{
    if (int s = check(factor, data, n))
        return s;
    for (int i = 0; i < n; ++i) {
        const T a = data[i].re, b = data[i].im;
        const T c = factor[i].re, d = factor[i].im;
        data[i].re = a * c - b * d;
        data[i].im = a * d + b * c;
    }
    return Ok;
}

template <typename T>
int add(const T* src, T* data, int n)
{
    if (int s = check(src, data, n))
        return s;
    for (int i = 0; i < n; ++i)
        data[i] += src[i];
    return Ok;
}

template <typename T>
int addC(T value, T* data, int n)
{
    if (int s = check(data, n))
        return s;
    for (int i = 0; i < n; ++i)
        data[i] += value;
    return Ok;
}

template <typename T>
int magnitude(const Norlund::complex<T>* src, T* dst, int n)
{
    if (int s = check(src, dst, n))
        return s;
    for (int i = 0; i < n; ++i)
        dst[i] = std::sqrt(src[i].re * src[i].re + src[i].im * src[i].im);
    return Ok;
}

template <typename T>
int log10(const T* src, T* dst, int n)
{
    if (int s = check(src, dst, n))
        return s;
    for (int i = 0; i < n; ++i)
        dst[i] = std::log10(src[i]);
    return Ok;
}

template <typename T>
int minMax(const T* src, int n, T& min, T& max)
{
    if (int s = check(src, n))
        return s;
    // Starts from the first element. A NaN later in the array never wins either comparison and is
    // skipped, while a NaN in src[0] stays as both results.
    T lo = src[0], hi = src[0];
    for (int i = 1; i < n; ++i) {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    min = lo;
    max = hi;
    return Ok;
}

template <typename T>
int powerSum(const Norlund::complex<T>* src, int n, double& sum)
{
    if (int s = check(src, n))
        return s;
    // Sums re²+im² in double even for float input, converting each part before squaring, so a long
    // block of small values keeps its precision. The result is a sum, not a mean.
    double acc = 0.0;
    for (int i = 0; i < n; ++i)
        acc += double(src[i].re) * src[i].re + double(src[i].im) * src[i].im;
    sum = acc;
    return Ok;
}

template <typename S, typename D>
int convert(const S* src, D* dst, int n)
{
    if (int s = check(src, dst, n))
        return s;
    for (int i = 0; i < n; ++i)
        dst[i] = static_cast<D>(src[i]);
    return Ok;
}

template <typename S, typename D>
int split(const Norlund::complex<S>* src, D* re, D* im, int n)
{
    // check takes at most two arrays, so both output pointers are tested here before src goes
    // through check. On NullPointerError nothing is written.
    if (!re || !im)
        return NullPointerError;
    if (int s = check(src, n))
        return s;
    for (int i = 0; i < n; ++i) {
        re[i] = static_cast<D>(src[i].re);
        im[i] = static_cast<D>(src[i].im);
    }
    return Ok;
}

template <typename S, typename D>
int merge(const S* re, const S* im, Norlund::complex<D>* dst, int n)
{
    // As in split: the two inputs are tested here, and dst goes through check.
    if (!re || !im)
        return NullPointerError;
    if (int s = check(dst, n))
        return s;
    for (int i = 0; i < n; ++i) {
        dst[i].re = static_cast<D>(re[i]);
        dst[i].im = static_cast<D>(im[i]);
    }
    return Ok;
}

// Only these type combinations are compiled. A call with any other pairing links only once a
// matching line is added here.
template int zero(float*, int);
template int zero(double*, int);
template int zero(Complex32f*, int);
template int zero(Complex64f*, int);
template int set(float, float*, int);
template int set(double, double*, int);
template int copy(const float*, float*, int);
template int copy(const double*, double*, int);
template int copy(const Complex32f*, Complex32f*, int);
template int copy(const Complex64f*, Complex64f*, int);
template int mulC(float, float*, int);
template int mulC(double, double*, int);
template int mul(const float*, float*, int);
template int mul(const double*, double*, int);
template int mul(const float*, Complex32f*, int);
template int mul(const double*, Complex64f*, int);
template int mul(const Complex32f*, Complex32f*, int);
template int mul(const Complex64f*, Complex64f*, int);
template int add(const float*, float*, int);
template int add(const double*, double*, int);
template int addC(float, float*, int);
template int addC(double, double*, int);
template int magnitude(const Complex32f*, float*, int);
template int magnitude(const Complex64f*, double*, int);
template int log10(const float*, float*, int);
template int log10(const double*, double*, int);
template int minMax(const float*, int, float&, float&);
template int minMax(const double*, int, double&, double&);
template int powerSum(const Complex32f*, int, double&);
template int powerSum(const Complex64f*, int, double&);
template int convert(const float*, double*, int);
template int convert(const double*, float*, int);
template int split(const Complex64f*, float*, float*, int);
template int split(const Complex64f*, double*, double*, int);
template int split(const Complex32f*, float*, float*, int);
template int merge(const float*, const float*, Complex64f*, int);
template int merge(const double*, const double*, Complex64f*, int);
template int merge(const float*, const float*, Complex32f*, int);

namespace {

constexpr double TwoPi = 6.283185307179586476925286766559;
// Samples per chunk of tone: each chunk costs one cos and one sin for its anchor, and the rotation
// table holds this many entries.
constexpr int ToneChunk = 64;

// Fractional part of x*k with the rounding error of the product put back, so the
// phase of sample k is exact to a few ulps even deep into a long block.
double fracOfProduct(double x, double k)
{
    // std::fma yields the exact x*k minus p, the product's rounding error, which is added back to
    // the fractional part. Example: x = 1.25, k = 4 gives p = 5, e = 0, f = 0. The second floor
    // wraps an f that e pushed just below 0 or up to 1 back into [0, 1).
    const double p = x * k;
    const double e = std::fma(x, k, -p);
    double f = (p - std::floor(p)) + e;
    f -= std::floor(f);
    return f;
}

// e^(j 2 pi freq k) for k = 0..ToneChunk-1, kept per thread for the last frequency:
// a shifter usually runs many blocks at one frequency.
struct RotationTable {
    double freq = std::nan("");
    Complex64f rot[ToneChunk];

    const Complex64f* get(double f)
    {
        // Written as !(f == freq) so the NaN that freq starts with never matches, which forces
        // each thread to build its table on its first call.
        if (!(f == freq)) {
            for (int k = 0; k < ToneChunk; ++k) {
                const double a = TwoPi * fracOfProduct(f, k);
                rot[k].re = std::cos(a);
                rot[k].im = std::sin(a);
            }
            freq = f;
        }
        return rot;
    }
};

} // namespace

int tone(Complex64f* dst, int n, double magnitude, double freq, double& phase)
{
    if (int s = check(dst, n))
        return s;
    // Tested before any write, so on ValueError both dst and phase keep their values.
    if (!std::isfinite(magnitude) || !std::isfinite(freq) || !std::isfinite(phase))
        return ValueError;

    // Each chunk starts from an exactly computed anchor and is filled by one complex
    // product per sample with a table of exact rotations: the error stays at a few
    // ulps (no drift as with a running recurrence) at a fraction of a sincos each.
    thread_local RotationTable table;
    const Complex64f* rot = table.get(freq);
    for (int k0 = 0; k0 < n; k0 += ToneChunk) {
        // freq is in cycles per sample. The anchor of chunk k0 is phase plus 2π times the
        // fractional part of freq·k0, so whole cycles drop out before the angle is formed.
        // Example: freq = 0.25 and k0 = 64 give 16 whole cycles and an anchor equal to phase.
        const double a = phase + TwoPi * fracOfProduct(freq, k0);
        const double ar = magnitude * std::cos(a);
        const double ai = magnitude * std::sin(a);
        // The last chunk may be short: n = 100 gives chunks of 64 and 36 samples.
        const int m = n - k0 < ToneChunk ? n - k0 : ToneChunk;
        Complex64f* out = dst + k0;
        for (int k = 0; k < m; ++k) {
            // Rotates the anchor, already at the requested magnitude, by the k-th table entry,
            // giving magnitude·e^(j(a + 2π·freq·k)).
            out[k].re = ar * rot[k].re - ai * rot[k].im;
            out[k].im = ar * rot[k].im + ai * rot[k].re;
        }
    }

    // The phase after n samples, wrapped into [0, 2π). fmod keeps the sign of a negative phase,
    // hence the added 2π, and that sum can round up to exactly 2π for a tiny negative value, which
    // the next test turns into 0.
    double next = std::fmod(phase + TwoPi * fracOfProduct(freq, n), TwoPi);
    if (next < 0.0)
        next += TwoPi;
    if (next >= TwoPi)
        next = 0.0;
    phase = next;
    return Ok;
}

} // namespace vec
