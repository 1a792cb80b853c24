#ifndef VECOPS_H
#define VECOPS_H

#include <cmath>

#include "norlundcomplex.h"
#include "veclib.h"

// Element-wise operations of the vector library, in float and double. Each checks
// its arguments like the rest of the library (a null array: NullPointerError, a
// length below 1: SizeError) and returns Ok otherwise. They are plain loops, defined
// and instantiated in vecops.cpp so they are always built with the library's
// optimisation (vectorised) whoever calls them.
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
int zero(T* dst, int n);

template <typename T>
int set(T value, T* dst, int n);

template <typename T>
int copy(const T* src, T* dst, int n);

// data[i] *= value over n reals.
template <typename T>
int mulC(T value, T* data, int n);

// data[i] *= table[i] over n reals.
template <typename T>
int mul(const T* table, T* data, int n);

// Both parts of data[i] scaled by the real table[i].
template <typename T>
int mul(const T* table, Norlund::complex<T>* data, int n);

// Complex product data[i] *= factor[i].
template <typename T>
int mul(const Norlund::complex<T>* factor, Norlund::complex<T>* data, int n);

// data[i] += src[i] over n reals.
template <typename T>
int add(const T* src, T* data, int n);

// data[i] += value over n reals.
template <typename T>
int addC(T value, T* data, int n);

// dst[i] = |src[i]| = sqrt(re^2 + im^2).
template <typename T>
int magnitude(const Norlund::complex<T>* src, T* dst, int n);

// dst[i] = log10(src[i]); dst may be src.
template <typename T>
int log10(const T* src, T* dst, int n);

template <typename T>
int minMax(const T* src, int n, T& min, T& max);

// Sum of |x|^2 over n complex samples.
template <typename T>
int powerSum(const Norlund::complex<T>* src, int n, double& sum);

// Precision conversion of n values.
template <typename S, typename D>
int convert(const S* src, D* dst, int n);

// Complex to separate real and imaginary arrays, converting precision on the way.
template <typename S, typename D>
int split(const Norlund::complex<S>* src, D* re, D* im, int n);

// Separate real and imaginary arrays back to complex, converting precision.
template <typename S, typename D>
int merge(const S* re, const S* im, Norlund::complex<D>* dst, int n);

// Direct complex tone: dst[k] = magnitude * e^(j(2 pi freq k + phase)), k = 0..n-1,
// freq in cycles per sample. phase (radians) is left at the phase of the sample that
// would follow, reduced to [0, 2 pi), so consecutive calls join without a step.
int tone(Complex64f* dst, int n, double magnitude, double freq, double& phase);

} // namespace vec

#endif // VECOPS_H
