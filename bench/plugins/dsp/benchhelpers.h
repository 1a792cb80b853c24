/*
 * Shared by the benchmarks: fillNoise writes the same seeded Gaussian noise on every call, and
 * realTime reports samples processed and core_fraction.
 */
#ifndef BENCHHELPERS_H
#define BENCHHELPERS_H

#include <benchmark/benchmark.h>

#include <random>

#include "norlundcomplex.h"

namespace bench {

template <typename T>
inline void fillNoise(Norlund::complex<T>* x, size_t n)
{
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0.0, 0.1);
    for (size_t i = 0; i < n; ++i)
        x[i] = Norlund::complex<T>{T(g(rng)), T(g(rng))};
}

inline void realTime(benchmark::State& state, double samplesPerIteration, double rate)
{
    state.SetItemsProcessed(int64_t(state.iterations() * samplesPerIteration));
    // kIsRate divides by the benchmark's time and kInvert flips it, giving CPU seconds per second
    // of signal.
    state.counters["core_fraction"] = benchmark::Counter(
        double(state.iterations()) * samplesPerIteration / rate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace bench

using bench::fillNoise;
using bench::realTime;

#endif // BENCHHELPERS_H
