#include "vecfft.h"

#include <fftw3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "veclib.h"

namespace vec {

namespace {

// FFTW's planner is not thread-safe: one lock around every plan creation (both
// precisions). The cache has its own lock so that looking up a plan already made
// never waits behind a long measurement of another size. Plans live until the
// process ends: they are few and other threads may be executing them at any time.
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

std::mutex& cacheLock()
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

std::atomic<unsigned> planningFlags{FFTW_MEASURE};

// Powers of two, and the sizes made of twos, threes and fives that FFTW runs nearly as
// fast per point: they let a transform fit a block instead of doubling it.
bool validSize(int n)
{
    if (n <= 1)
        return false;
    for (int p : {2, 3, 5})
        while (n % p == 0)
            n /= p;
    return n == 1;
}

// The planning arrays come from fftw_malloc, so executing on any fftw_malloc'd array
// is allowed. Measuring overwrites them, hence scratch arrays.
void* makePlan64(int n, bool inverse, unsigned flags)
{
    auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * size_t(n)));
    if (!buf)
        return nullptr;
    fftw_plan p = fftw_plan_dft_1d(n, buf, buf, inverse ? FFTW_BACKWARD : FFTW_FORWARD, flags);
    fftw_free(buf);
    return p;
}

void* makePlan32(int n, bool inverse, unsigned flags)
{
    auto* buf = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size_t(n)));
    if (!buf)
        return nullptr;
    fftwf_plan p = fftwf_plan_dft_1d(n, buf, buf, inverse ? FFTW_BACKWARD : FFTW_FORWARD, flags);
    fftwf_free(buf);
    return p;
}

void* lookup(const PlanKey& key)
{
    std::lock_guard<std::mutex> guard(cacheLock());
    auto it = planCache().find(key);
    return it == planCache().end() ? nullptr : it->second;
}

void* cachedPlan(int n, bool inverse, bool single)
{
    const PlanKey key(n, inverse, single);
    if (void* plan = lookup(key))
        return plan;
    std::lock_guard<std::mutex> planner(plannerLock());
    if (void* plan = lookup(key)) // made by another thread while this one waited
        return plan;
    const unsigned flags = planningFlags.load();
    void* plan = single ? makePlan32(n, inverse, flags) : makePlan64(n, inverse, flags);
    if (plan) {
        std::lock_guard<std::mutex> guard(cacheLock());
        planCache()[key] = plan;
    }
    return plan;
}

} // namespace

bool fftSizeValid(int n)
{
    return validSize(n);
}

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

void setFftPlanning(FftPlanning planning)
{
    planningFlags = planning == FftPlanning::Estimate ? FFTW_ESTIMATE : FFTW_MEASURE;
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
