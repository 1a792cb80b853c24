#ifndef FASTATAN_H
#define FASTATAN_H

#include <cmath>

// Single-precision approximation of atan2(v, u) shared by the demodulators' loops and
// phase detectors, error up to about 0.005 rad. The two branches do not meet at
// |v/u| = 1 (0.78125 against 0.7895); the branch is chosen by |v/u| < 1 exactly.
inline float fastAtan2(float v, float u)
{
    constexpr float Pi = 3.1415927f;
    constexpr float HalfPi = 1.5707963f;
    constexpr float MinusHalfPi = -1.5707965f;
    if (u == 0.0f)
        return v > 0.0f ? HalfPi : (v < 0.0f ? -HalfPi : 0.0f);
    const float z = v / u;
    if (std::fabs(z) < 1.0f) {
        float angle = z / (1.0f + 0.28f * z * z);
        if (u < 0.0f)
            angle += v >= 0.0f ? Pi : -Pi;
        return angle;
    }
    const float h = v >= 0.0f ? HalfPi : MinusHalfPi;
    // A ratio beyond the float range (u tiny against v) tends to h; the formula
    // itself would give inf / inf.
    if (std::isinf(z))
        return h;
    return h - z / (z * z + 0.28f);
}

#endif // FASTATAN_H
