#include "vecfft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <tuple>

#include "veclib.h"

namespace vec {

namespace {

// The one lock around FFTW's planner (both precisions), and the cache it guards.
// Plans live until the process ends: they are few (one per size and direction in
// use) and other threads may be executing them at any time.
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

using PlanKey = std::tuple<int, bool, bool>; // size, inverse, single precision

std::map<PlanKey, void*>& planCache()
{
    static auto* cache = new std::map<PlanKey, void*>;
    return *cache;
}

bool validSize(int n)
{
    return n > 1 && (n & (n - 1)) == 0;
}

// FFTW_MEASURE picks the fastest algorithm on this machine; the cost is paid once
// per size and direction in the process. The planning arrays come from fftw_malloc,
// so executing on any fftw_malloc'd array is allowed.
void* makePlan64(int n, bool inverse)
{
    auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * size_t(n)));
    if (!buf)
        return nullptr;
    fftw_plan p = fftw_plan_dft_1d(n, buf, buf, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_MEASURE);
    fftw_free(buf);
    return p;
}

void* makePlan32(int n, bool inverse)
{
    auto* buf = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size_t(n)));
    if (!buf)
        return nullptr;
    fftwf_plan p = fftwf_plan_dft_1d(n, buf, buf, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_MEASURE);
    fftwf_free(buf);
    return p;
}

void* cachedPlan(int n, bool inverse, bool single)
{
    std::lock_guard<std::mutex> guard(plannerLock());
    void*& slot = planCache()[PlanKey(n, inverse, single)];
    if (!slot)
        slot = single ? makePlan32(n, inverse) : makePlan64(n, inverse);
    return slot;
}

} // namespace

int fftPlan(int n, bool inverse, FftPlan<double>& plan)
{
    plan.m_plan = nullptr;
    if (!validSize(n))
        return FftSizeError;
    plan.m_plan = cachedPlan(n, inverse, false);
    return plan.m_plan ? Ok : FftPlanError;
}

int fftPlan(int n, bool inverse, FftPlan<float>& plan)
{
    plan.m_plan = nullptr;
    if (!validSize(n))
        return FftSizeError;
    plan.m_plan = cachedPlan(n, inverse, true);
    return plan.m_plan ? Ok : FftPlanError;
}

int fftExecute(const FftPlan<double>& plan, Complex64f* data)
{
    if (!plan.m_plan || !data)
        return NullPointerError;
    auto* d = reinterpret_cast<fftw_complex*>(data);
    fftw_execute_dft(static_cast<fftw_plan>(plan.m_plan), d, d);
    return Ok;
}

int fftExecute(const FftPlan<float>& plan, Complex32f* data)
{
    if (!plan.m_plan || !data)
        return NullPointerError;
    auto* d = reinterpret_cast<fftwf_complex*>(data);
    fftwf_execute_dft(static_cast<fftwf_plan>(plan.m_plan), d, d);
    return Ok;
}

bool fftAligned(const Complex64f* data)
{
    return fftw_alignment_of(const_cast<double*>(&data->re)) == 0;
}

bool fftAligned(const Complex32f* data)
{
    return fftwf_alignment_of(const_cast<float*>(&data->re)) == 0;
}

} // namespace vec
