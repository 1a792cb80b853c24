/*
 * Provides a tolerance-based comparison, in-place scaling of double arrays and a peak-magnitude
 * search. Division multiplies by the reciprocal once compare() has ruled out a zero divisor.
 */
#include "exmath.h"

#include <algorithm>
#include <cmath>

namespace {
template<typename T>
bool relativeEqual(T a, T b, T scale)
{
    // Example with scale 1e12: 1.0 and 1.0 + 1e-13 differ by 1e-13, which times 1e12 is 0.1, at
    // most 1, so they are equal; against 0 the minimum is 0, so only exact 0 matches.
    return std::min(std::abs(a), std::abs(b)) >= std::abs(a - b) * scale;
}

template<typename T>
T largestMagnitude(const T* data, int count)
{
    if (!data || count <= 0)
        return 0;
    T peak = 0;
    for (int i = 0; i < count; ++i)
        peak = std::max(peak, std::abs(data[i]));
    return peak;
}
} // namespace

namespace exMath {
bool compare(double a, double b)
{
    return relativeEqual(a, b, 1e12);
}

bool compare(float a, float b)
{
    return relativeEqual(a, b, 1e5f);
}

int div(double divisor, double* data, unsigned int count)
{
    if (!data || count == 0 || compare(divisor, 0.0))
        return -1;
    return mul(1.0 / divisor, data, count);
}

int mul(double factor, double* data, unsigned int count)
{
    if (!data || count == 0)
        return -1;
    for (unsigned int i = 0; i < count; ++i)
        data[i] *= factor;
    return 0;
}

double maximum(const double* data, int count)
{
    return largestMagnitude(data, count);
}

float maximum(const float* data, int count)
{
    return largestMagnitude(data, count);
}
} // namespace exMath
