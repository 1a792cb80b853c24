#include "resampler64f.h"

#include <QDebug>

#include <climits>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "veclib.h"
#include "vecops.h"

namespace {

constexpr double Pi = 3.141592653589793238462643383279502884;
// Products of one output are summed in this many lanes, then the lanes in a fixed tree:
// one vector of the processor instead of a chain of dependent additions.
constexpr int Lanes = 8;

// Inputs are copied into the history this many at a time, behind the last samples of
// the previous run, so that each output reads its samples side by side.
constexpr int Chunk = 256;

// One real stream through the phase table: for every input, the outputs whose phase
// falls on it. history holds width - 1 older samples followed by room for a chunk; the
// inputs go in by whole chunks before any output reads them (a vector read of samples
// just stored one by one would wait for the stores). Built for the baseline
// instruction set and for AVX2 with FMA.
__attribute__((target_clones("arch=x86-64-v3", "default"))) int runPhases(const Real32f* __restrict input,
    int inputCount, Real32f* __restrict output, Real32f* __restrict history, const Real32f* __restrict phases,
    int width, int L, int M, int& phase)
{
    const float gain = float(L);
    const int keep = width - 1;
    int count = 0;
    int ph = phase;
    for (int start = 0; start < inputCount; start += Chunk) {
        const int n = std::min(Chunk, inputCount - start);
        std::memcpy(history + keep, input + start, sizeof(Real32f) * size_t(n));
        for (int i = 0; i < n; ++i) {
            const Real32f* window = history + i;
            while (ph < L) {
                const Real32f* row = phases + size_t(ph) * size_t(width);
                float lanes[Lanes] = {};
                for (int k = 0; k < width; k += Lanes)
                    for (int j = 0; j < Lanes; ++j)
                        lanes[j] += row[k + j] * window[k + j];
                const float acc = ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6]))
                    + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
                output[count++] = L == 1 ? acc : acc * gain;
                ph += M;
            }
            ph -= L;
        }
        std::memmove(history, history + n, sizeof(Real32f) * size_t(keep));
    }
    phase = ph;
    return count;
}

// A rate in tenths of a hertz, or false when it has no int form.
bool tenths(double rate, int& out)
{
    const double v = std::trunc(rate * 10.0);
    if (!std::isfinite(v) || v >= double(INT_MAX) || v <= double(INT_MIN))
        return false;
    out = int(v);
    return true;
}

} // namespace

int NOK(int a, int b)
{
    for (int k = 2; k <= 10; ++k)
        if (a % k == 0 && b % k == 0)
            return k;
    return 0;
}

Resampler64f::Resampler64f()
    : m_realIn(MaxBlock)
    , m_imagIn(MaxBlock)
    , m_realOut(MaxBlock)
    , m_imagOut(MaxBlock)
{
}

Resampler64f::~Resampler64f()
{
    release();
}

void Resampler64f::gdc(Real64f a, Real64f b, int& up, int& down)
{
    int x = 0, y = 0;
    tenths(a, x);
    tenths(b, y);
    // A zero rate would divide forever; it only arises below 0.1 Hz.
    while (x != 0 && y != 0) {
        const int k = NOK(x, y);
        if (k == 0)
            break;
        x /= k;
        y /= k;
    }
    up = y;
    down = x;
}

bool Resampler64f::init(Real64f srcRate, Real64f dstRate)
{
    int a = 0, b = 0;
    if (!tenths(srcRate, a) || !tenths(dstRate, b)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "rates refused:" << srcRate << dstRate;
        return false;
    }
    release();
    gdc(srcRate, dstRate, m_L, m_M);
    const double lo = qMin(std::fabs(srcRate), std::fabs(dstRate));
    m_mode = lo >= std::fabs(srcRate - dstRate) * 1e12 ? 0 : 1;
    m_designPending = m_mode != 0;
    return true;
}

void Resampler64f::setTapsPerPhase(int taps)
{
    taps = qBound(1, taps, int(MaxTapsPerPhase));
    if (taps == m_tapsPerPhase)
        return;
    m_tapsPerPhase = taps;
    if (m_mode != 0)
        m_designPending = true;
}

void Resampler64f::setMaxOutput(int count)
{
    m_maxOutput = qBound(1, count, int(MaxBlock));
}

void Resampler64f::release()
{
    delete m_stateI;
    delete m_stateQ;
    m_stateI = nullptr;
    m_stateQ = nullptr;
}

// Makes both states for the stored L and M. A prototype that cannot be designed
// (destination or source below 0.1 Hz, or an absurd ratio) leaves the states without
// one and the resampler silent.
bool Resampler64f::design()
{
    m_designPending = false;
    release();
    m_stateI = new resampleF_state;
    m_stateQ = new resampleF_state;
    if (m_L <= 0 || m_M <= 0 || m_L > INT_MAX / m_tapsPerPhase) {
        qWarning() << "(nullptr)" << __LINE__ << "Failure calculate filter coeff: " << static_cast<void*>(nullptr);
        return false;
    }
    const int taps = m_tapsPerPhase * m_L;
    AlignedArray<Real32f> prototype;
    if (!newFIR_Lowpass_REAL(prototype, 0.4f, float(m_L), taps, m_window)) {
        qWarning() << "(nullptr)" << __LINE__ << "Failure calculate filter coeff: " << static_cast<void*>(nullptr);
        return false;
    }
    // Rows padded to whole lanes; the history holds one row's span and a chunk.
    const int width = (m_tapsPerPhase + Lanes - 1) / Lanes * Lanes;
    const int length = width - 1 + Chunk;
    for (resampleF_state* s : {m_stateI, m_stateQ}) {
        newPolyPhaseFIRF(*s, length, 0, m_L, 0, m_M);
        s->taps = taps;
        s->filter.reset(size_t(taps));
        if (s->history.isNull() || s->filter.isNull()) {
            qWarning() << Q_FUNC_INFO << __LINE__ << vec::statusText(vec::MemoryError);
            s->filter.reset();
            return false;
        }
        vec::copy(prototype.data(), s->filter.data(), taps);
        if (!splitPhases(*s, width)) {
            qWarning() << Q_FUNC_INFO << __LINE__ << vec::statusText(vec::MemoryError);
            s->filter.reset();
            return false;
        }
    }
    return true;
}

// Row p holds the coefficients p, p + L, p + 2L, ... for the newest, second newest,
// third newest sample ..., so it is laid out backwards, and zero-padded in front.
bool Resampler64f::splitPhases(resampleF_state& state, int width)
{
    const int L = state.L;
    const int perPhase = state.taps / L;
    state.width = width;
    state.phases.reset(size_t(L) * size_t(width));
    if (state.phases.isNull())
        return false;
    std::fill(state.phases.data(), state.phases.data() + size_t(L) * size_t(width), 0.0f);
    for (int p = 0; p < L; ++p) {
        Real32f* row = state.phases.data() + size_t(p) * size_t(width);
        for (int age = 0; age < perPhase; ++age)
            row[width - 1 - age] = state.filter[size_t(p) + size_t(age) * size_t(L)];
    }
    return true;
}

// The history only needs to span one phase's taps and the chunk being read: older
// samples are never read.
void Resampler64f::newPolyPhaseFIRF(resampleF_state& state, int length, int index, int L, int phase, int M)
{
    state.length = length;
    state.mask = 0;
    state.history.reset(size_t(length));
    state.index = index;
    state.L = L;
    state.phase = phase;
    state.M = M;
    state.taps = 8 * L;
    state.inputCount = 0;
    state.outputCount = 0;
}

// Windowed-sinc low-pass at cutoff/rate cycles per sample, scaled to a sum of 1.
bool Resampler64f::newFIR_Lowpass_REAL(AlignedArray<Real32f>& coeffs, float cutoff, float rate, int taps,
    Window32f& window)
{
    if (cutoff < 0.0f || cutoff > (rate - 0.03f) / 2.0f || taps < 1)
        return false;
    coeffs.reset(size_t(taps));
    if (coeffs.isNull())
        return false;
    const float fc = cutoff / rate;
    const float centre = float(taps - 1) / 2.0f;
    for (int i = 0; i < taps; ++i) {
        const float k = float(i) - centre;
        coeffs[i] = k == 0.0f ? 2.0f * fc : float(std::sin(2.0 * Pi * double(fc) * double(k)) / (Pi * double(k)));
    }
    window.setWindow(Window32f::BlackmanNuttall, taps);
    window.process(coeffs.data(), taps);

    double sum = 0.0;
    for (int i = 0; i < taps; ++i)
        sum += coeffs[i];
    if (!(sum > 0.0) || !std::isfinite(sum))
        return false;
    vec::mulC(float(1.0 / sum), coeffs.data(), taps);
    return true;
}

void Resampler64f::PolyPhaseFIRF(resampleF_state* s)
{
    s->outputCount =
        runPhases(s->input, s->inputCount, s->output, s->history.data(), s->phases.data(), s->width, s->L, s->M, s->phase);
}

// How many of n inputs can be consumed without writing more than maxOutput samples.
int Resampler64f::inputsThatFit(int n) const
{
    const long long L = m_stateI->L, M = m_stateI->M;
    long long phase = m_stateI->phase;
    // n inputs give at most n L / M + 1 outputs: the common case needs no walk.
    if (static_cast<long long>(n) * L / M + 1 <= m_maxOutput)
        return n;
    long long outputs = 0;
    for (int i = 0; i < n; ++i) {
        const long long k = phase < L ? (L - phase + M - 1) / M : 0;
        if (outputs + k > m_maxOutput)
            return i;
        outputs += k;
        phase += k * M - L;
    }
    return n;
}

bool Resampler64f::process(Complex64f* in, Complex64f* out, int n, int& m)
{
    if (!in || !out || n <= 0) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Incorrect input parameters!";
        return false;
    }
    if (m_mode == 0) {
        const int count = qMin(n, m_maxOutput);
        vec::copy(in, out, count);
        m = count;
        if (count < n && !m_overflowWarned) {
            m_overflowWarned = true;
            qWarning() << Q_FUNC_INFO << __LINE__ << "(" << n << ") Block too long, samples dropped:" << n - count;
        }
        return true;
    }
    if (m_designPending)
        design();
    if (!m_stateI || m_stateI->filter.isNull()) {
        m = 0;
        return true;
    }

    const int used = inputsThatFit(qMin(n, int(MaxBlock)));
    if (used < n && !m_overflowWarned) {
        m_overflowWarned = true;
        qWarning() << Q_FUNC_INFO << __LINE__ << "(" << n << ") Block too long, samples dropped:" << n - used;
    }
    if (used == 0) {
        m = 0;
        return true;
    }

    vec::split(in, m_realIn.data(), m_imagIn.data(), used);
    m_stateI->input = m_realIn.data();
    m_stateI->output = m_realOut.data();
    m_stateQ->input = m_imagIn.data();
    m_stateQ->output = m_imagOut.data();
    m_stateI->inputCount = used;
    m_stateQ->inputCount = used;
    PolyPhaseFIRF(m_stateI);
    PolyPhaseFIRF(m_stateQ);
    m = m_stateI->outputCount;
    if (m > 0)
        vec::merge(m_realOut.data(), m_imagOut.data(), out, m);
    return true;
}

void Resampler64f::clear()
{
    if (!m_stateI || !m_stateQ)
        return;
    for (resampleF_state* s : {m_stateI, m_stateQ})
        if (!s->history.isNull())
            vec::zero(s->history.data(), s->length);
}
