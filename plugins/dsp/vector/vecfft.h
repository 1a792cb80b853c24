#ifndef VECFFT_H
#define VECFFT_H

#include <atomic>

#include "norlundcomplex.h"

// Complex FFTs over FFTW, of sizes whose only prime factors are 2, 3 and 5. Plans are
// made once per (size, direction, precision) and shared process-wide: FFTW's planner is
// not thread-safe, so making a plan goes through one lock per precision, while
// executing a plan is safe from any thread.
// A plan transforms in place, never scales, and runs on any array whose SIMD
// alignment matches the planner's arrays (fftAligned); FFTW_FORWARD is e^-j.
namespace vec {

template <typename T>
class FftPlan
{
public:
    bool isNull() const { return m_slot == nullptr; }
    // The same for every plan of one size, direction and precision.
    const void* id() const { return m_slot; }

private:
    friend int fftPlan(int, bool, FftPlan<double>&);
    friend int fftPlan(int, bool, FftPlan<float>&);
    friend int fftExecute(const FftPlan<double>&, Complex64f*);
    friend int fftExecute(const FftPlan<float>&, Complex32f*);
    std::atomic<void*>* m_slot = nullptr; // the current plan; a measured one may replace an estimated one
};

// Looks up or makes the plan for size n (above 1, no prime factor above 5). Returns Ok, or
// FftSizeError / FftPlanError with plan left null.
int fftPlan(int n, bool inverse, FftPlan<double>& plan);
int fftPlan(int n, bool inverse, FftPlan<float>& plan);

bool fftSizeValid(int n);

// Transforms data in place. data must satisfy fftAligned().
int fftExecute(const FftPlan<double>& plan, Complex64f* data);
int fftExecute(const FftPlan<float>& plan, Complex32f* data);

// How new plans are made. Measure (the default) times candidate algorithms once per
// size and direction before fftPlan returns, a fraction of a second each, and gives the
// fastest transforms (benchmarks, and tools that compare figures with the server).
// Estimate plans at once with somewhat slower transforms (test suites that start many
// short processes). Background (the server) plans at once like Estimate and measures
// on a thread of its own afterwards; the measured plan replaces the estimated one
// under the same FftPlan without the caller doing anything. Plans already made are
// kept whatever the mode.
enum class FftPlanning { Measure, Estimate, Background };
void setFftPlanning(FftPlanning planning);

// Returns once every plan waiting to be measured in the background has been.
void fftWaitForMeasuring();

bool fftAligned(const Complex64f* data);
bool fftAligned(const Complex32f* data);

} // namespace vec

#endif // VECFFT_H
