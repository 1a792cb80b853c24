#ifndef VECOPS_H
#define VECOPS_H

#include <cmath>

#include "norlundcomplex.h"
#include "veclib.h"

// Element-wise operations of the vector library, in float and double. Each checks
// its arguments like the rest of the library (a null array: NullPointerError, a
// length below 1: SizeError) and returns Ok otherwise. They are plain loops that the
// compiler vectorises; keeping them in the header lets it inline them into blocks.
namespace vec {

inline int check(const void* a, int n)
{
    if (!a)
        return NullPointerError;
    return n < 1 ? SizeError : Ok;
}

inline int check(const void* a, const void* b, int n)
{
    if (!a || !b)
        return NullPointerError;
    return n < 1 ? SizeError : Ok;
}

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

// data[i] *= value over n reals.
template <typename T>
int mulC(T value, T* data, int n)
{
    if (int s = check(data, n))
        return s;
    for (int i = 0; i < n; ++i)
        data[i] *= value;
    return Ok;
}

// data[i] *= table[i] over n reals.
template <typename T>
int mul(const T* table, T* data, int n)
{
    if (int s = check(table, data, n))
        return s;
    for (int i = 0; i < n; ++i)
        data[i] *= table[i];
    return Ok;
}

// Both parts of data[i] scaled by the real table[i].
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

// Complex product data[i] *= factor[i].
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

// data[i] += src[i] over n reals.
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
int minMax(const T* src, int n, T& min, T& max)
{
    if (int s = check(src, n))
        return s;
    T lo = src[0], hi = src[0];
    for (int i = 1; i < n; ++i) {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    min = lo;
    max = hi;
    return Ok;
}

// Sum of |x|^2 over n complex samples.
template <typename T>
int powerSum(const Norlund::complex<T>* src, int n, double& sum)
{
    if (int s = check(src, n))
        return s;
    double acc = 0.0;
    for (int i = 0; i < n; ++i)
        acc += double(src[i].re) * src[i].re + double(src[i].im) * src[i].im;
    sum = acc;
    return Ok;
}

// Precision conversion of n values.
template <typename S, typename D>
int convert(const S* src, D* dst, int n)
{
    if (int s = check(src, dst, n))
        return s;
    for (int i = 0; i < n; ++i)
        dst[i] = static_cast<D>(src[i]);
    return Ok;
}

// Complex to separate real and imaginary arrays, converting precision on the way.
template <typename S, typename D>
int split(const Norlund::complex<S>* src, D* re, D* im, int n)
{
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

// Separate real and imaginary arrays back to complex, converting precision.
template <typename S, typename D>
int merge(const S* re, const S* im, Norlund::complex<D>* dst, int n)
{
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

// Direct complex tone: dst[k] = magnitude * e^(j(2 pi freq k + phase)), k = 0..n-1,
// freq in cycles per sample. phase (radians) is left at the phase of the sample that
// would follow, reduced to [0, 2 pi), so consecutive calls join without a step.
int tone(Complex64f* dst, int n, double magnitude, double freq, double& phase);

} // namespace vec

#endif // VECOPS_H
