#include "vecops.h"

#include <cmath>

namespace vec {

namespace {

constexpr double TwoPi = 6.283185307179586476925286766559;
constexpr int ToneChunk = 64;

// Fractional part of x*k with the rounding error of the product put back, so the
// phase of sample k is exact to a few ulps even deep into a long block.
double fracOfProduct(double x, double k)
{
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
    if (!std::isfinite(magnitude) || !std::isfinite(freq) || !std::isfinite(phase))
        return ValueError;

    // Each chunk starts from an exactly computed anchor and is filled by one complex
    // product per sample with a table of exact rotations: the error stays at a few
    // ulps (no drift as with a running recurrence) at a fraction of a sincos each.
    thread_local RotationTable table;
    const Complex64f* rot = table.get(freq);
    for (int k0 = 0; k0 < n; k0 += ToneChunk) {
        const double a = phase + TwoPi * fracOfProduct(freq, k0);
        const double ar = magnitude * std::cos(a);
        const double ai = magnitude * std::sin(a);
        const int m = n - k0 < ToneChunk ? n - k0 : ToneChunk;
        Complex64f* out = dst + k0;
        for (int k = 0; k < m; ++k) {
            out[k].re = ar * rot[k].re - ai * rot[k].im;
            out[k].im = ar * rot[k].im + ai * rot[k].re;
        }
    }

    double next = std::fmod(phase + TwoPi * fracOfProduct(freq, n), TwoPi);
    if (next < 0.0)
        next += TwoPi;
    if (next >= TwoPi)
        next = 0.0;
    phase = next;
    return Ok;
}

} // namespace vec
