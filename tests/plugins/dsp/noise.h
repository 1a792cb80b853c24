#ifndef NOISE_H
#define NOISE_H

#include <random>
#include <vector>

#include "norlundcomplex.h"

// Complex Gaussian noise, the same for the same seed: a test input with every frequency.
inline std::vector<Complex64f> noise(int n, unsigned seed, double sigma = 1.0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    std::vector<Complex64f> x(static_cast<size_t>(n));
    for (auto& v : x)
        v = Complex64f{g(rng), g(rng)};
    return x;
}

#endif // NOISE_H
