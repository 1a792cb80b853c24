#include "vecfft.h"

#include <fftw3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "veclib.h"

namespace vec {

namespace {

using Slot = std::atomic<void*>;
using PlanKey = std::tuple<int, bool, bool>; // size, inverse, single precision

// FFTW's planner is not thread-safe, per precision (the double and single libraries
// keep separate planners): one lock around every plan creation of a precision. The
// cache has its own lock so that looking up a plan already made never waits behind a
// long measurement. Every object here is made once and never destroyed: plans and
// slots live until the process ends, since other threads (the measuring one
// included) may use them at any time, also while static objects are destroyed.
struct Planner
{
    std::mutex lock64;
    std::mutex lock32;
    std::mutex cacheLock;
    std::map<PlanKey, Slot*> cache;

    // Background measuring: keys whose slot holds an estimated plan, in the order asked.
    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<PlanKey> queue;
    bool measuring = false; // a key taken from the queue is being measured
    std::chrono::steady_clock::time_point lastQueued;
    std::vector<void*> replaced; // estimated plans a thread may still be running
    bool threadStarted = false;
};

Planner& planner()
{
    static auto* p = new Planner;
    return *p;
}

std::atomic<FftPlanning> planning{FftPlanning::Measure};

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

std::mutex& plannerLock(const PlanKey& key)
{
    return std::get<2>(key) ? planner().lock32 : planner().lock64;
}

// Under plannerLock(key). A time limit (seconds) applies to this plan only; negative
// for none.
void* planLocked(const PlanKey& key, unsigned flags, double limit = FFTW_NO_TIMELIMIT)
{
    const int n = std::get<0>(key);
    const bool inverse = std::get<1>(key);
    if (std::get<2>(key)) {
        fftwf_set_timelimit(limit);
        void* plan = makePlan32(n, inverse, flags);
        fftwf_set_timelimit(FFTW_NO_TIMELIMIT);
        return plan;
    }
    fftw_set_timelimit(limit);
    void* plan = makePlan64(n, inverse, flags);
    fftw_set_timelimit(FFTW_NO_TIMELIMIT);
    return plan;
}

Slot* lookup(const PlanKey& key)
{
    std::lock_guard<std::mutex> guard(planner().cacheLock);
    auto it = planner().cache.find(key);
    return it == planner().cache.end() ? nullptr : it->second;
}

// A start plans several sizes in a row: measuring holds the planner, so it begins only
// once the requests have paused this long.
constexpr std::chrono::milliseconds QuietBeforeMeasuring{1000};
// A start that needs a new plan waits for the measurement under way: each is cut off
// after this long (wall time, so also on a busy machine) with the best plan found.
constexpr double MeasuringLimitSeconds = 0.2;

// Replaces estimated plans by measured ones, one at a time, on a thread of its own: a
// client's first start then waits for no measurement of its own sizes, and its
// transforms become the fastest ones a few seconds later. The thread keeps the
// ordinary priority, since a start may wait for the planner it holds. Executors load
// the slot per transform; the estimated plan they may still be running stays valid.
void measureLoop()
{
    Planner& p = planner();
    for (;;) {
        PlanKey key;
        {
            std::unique_lock<std::mutex> guard(p.queueLock);
            p.measuring = false;
            p.queueChanged.notify_all();
            p.queueChanged.wait(guard, [&p] { return !p.queue.empty(); });
            while (std::chrono::steady_clock::now() - p.lastQueued < QuietBeforeMeasuring)
                p.queueChanged.wait_until(guard, p.lastQueued + QuietBeforeMeasuring);
            key = p.queue.front();
            p.queue.pop_front();
            p.measuring = true;
        }
        void* measured = nullptr;
        {
            std::lock_guard<std::mutex> plannerGuard(plannerLock(key));
            measured = planLocked(key, FFTW_MEASURE, MeasuringLimitSeconds);
        }
        if (measured) {
            void* estimated = lookup(key)->exchange(measured, std::memory_order_acq_rel);
            std::lock_guard<std::mutex> guard(p.queueLock);
            p.replaced.push_back(estimated);
        }
    }
}

void queueMeasuring(const PlanKey& key)
{
    Planner& p = planner();
    std::lock_guard<std::mutex> guard(p.queueLock);
    if (!p.threadStarted) {
        std::thread(measureLoop).detach();
        p.threadStarted = true;
    }
    p.queue.push_back(key);
    p.lastQueued = std::chrono::steady_clock::now();
    p.queueChanged.notify_all();
}

unsigned flagsFor(FftPlanning mode)
{
    return mode == FftPlanning::Measure ? unsigned(FFTW_MEASURE) : unsigned(FFTW_ESTIMATE);
}

Slot* cachedPlan(int n, bool inverse, bool single)
{
    const PlanKey key(n, inverse, single);
    if (Slot* slot = lookup(key))
        return slot;
    const FftPlanning mode = planning.load();
    Slot* made = nullptr;
    {
        std::lock_guard<std::mutex> plannerGuard(plannerLock(key));
        if (Slot* slot = lookup(key)) // made by another thread while this one waited
            return slot;
        void* plan = planLocked(key, flagsFor(mode));
        if (!plan)
            return nullptr;
        made = new Slot(plan);
        std::lock_guard<std::mutex> guard(planner().cacheLock);
        planner().cache[key] = made;
    }
    if (mode == FftPlanning::Background)
        queueMeasuring(key);
    return made;
}

} // namespace

bool fftSizeValid(int n)
{
    return validSize(n);
}

int fftPlan(int n, bool inverse, FftPlan<double>& plan)
{
    plan.m_slot = nullptr;
    if (!validSize(n))
        return FftSizeError;
    plan.m_slot = cachedPlan(n, inverse, false);
    return plan.m_slot ? Ok : FftPlanError;
}

int fftPlan(int n, bool inverse, FftPlan<float>& plan)
{
    plan.m_slot = nullptr;
    if (!validSize(n))
        return FftSizeError;
    plan.m_slot = cachedPlan(n, inverse, true);
    return plan.m_slot ? Ok : FftPlanError;
}

int fftExecute(const FftPlan<double>& plan, Complex64f* data)
{
    if (!plan.m_slot || !data)
        return NullPointerError;
    auto* d = reinterpret_cast<fftw_complex*>(data);
    fftw_execute_dft(static_cast<fftw_plan>(plan.m_slot->load(std::memory_order_acquire)), d, d);
    return Ok;
}

int fftExecute(const FftPlan<float>& plan, Complex32f* data)
{
    if (!plan.m_slot || !data)
        return NullPointerError;
    auto* d = reinterpret_cast<fftwf_complex*>(data);
    fftwf_execute_dft(static_cast<fftwf_plan>(plan.m_slot->load(std::memory_order_acquire)), d, d);
    return Ok;
}

void setFftPlanning(FftPlanning mode)
{
    planning = mode;
}

void fftWaitForMeasuring()
{
    Planner& p = planner();
    std::unique_lock<std::mutex> guard(p.queueLock);
    p.queueChanged.wait(guard, [&p] { return p.queue.empty() && !p.measuring; });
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
