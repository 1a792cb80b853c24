#include "halfband64f.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double Pi = 3.141592653589793238462643383279502884;

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

std::vector<double> kaiserHalfBand(int pairs, double beta)
{
    std::vector<double> side(static_cast<size_t>(pairs));
    const double span = 2.0 * pairs; // the window reaches zero one step beyond the last tap
    const double norm = besselI0(beta);
    for (int i = 0; i < pairs; ++i) {
        const int offset = 2 * i + 1;
        const double ideal = std::sin(Pi * offset / 2.0) / (Pi * offset);
        const double r = double(offset) / span;
        side[size_t(i)] = ideal * besselI0(beta * std::sqrt(1.0 - r * r)) / norm;
    }
    return side;
}

using Pair = double __attribute__((vector_size(16)));

Pair load(const Complex64f* x)
{
    Pair p;
    std::memcpy(&p, x, sizeof p);
    return p;
}

// One output: the centre tap and the symmetric pairs around it, I and Q together.
// Built for the baseline instruction set and for AVX2 with FMA, chosen at load time.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void decimate(const Complex64f* buffer,
    Complex64f* out, const double* side, int pairs, int first, int last)
{
    const int reach = 2 * pairs - 1;
    for (int i = first; i < last; i += 2) {
        const Complex64f* centre = buffer + i - reach;
        Pair acc = load(centre) * 0.5;
        for (int k = 0; k < pairs; ++k) {
            const int offset = 2 * k + 1;
            acc += side[k] * (load(centre - offset) + load(centre + offset));
        }
        std::memcpy(static_cast<void*>(out++), &acc, sizeof acc);
    }
}

} // namespace

double HalfBand64f::stopbandDb(const std::vector<double>& side, double stopStart)
{
    constexpr int Points = 2048;
    double worst = 0.0;
    for (int k = 0; k <= Points; ++k) {
        const double f = stopStart + (0.5 - stopStart) * k / Points;
        double h = 0.5;
        for (size_t i = 0; i < side.size(); ++i)
            h += 2.0 * side[i] * std::cos(2.0 * Pi * f * double(2 * i + 1));
        worst = std::max(worst, std::fabs(h));
    }
    return 20.0 * std::log10(std::max(worst, 1e-300));
}

// Kaiser's estimate gives the length; it grows until the measured stop band holds.
bool HalfBand64f::design(double rate, double pass, double attenuationDb)
{
    if (!std::isfinite(rate) || !std::isfinite(pass) || !(pass > 0.0) || !(pass < rate / 4.0))
        return false;
    const double stop = 0.5 - pass / rate; // cycles per sample at the input rate
    const double transition = stop - pass / rate;
    const double a = std::max(attenuationDb, 21.0);
    const double beta = a > 50.0 ? 0.1102 * (a - 8.7) : 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    const int estimate = int(std::ceil((a - 7.95) / (14.36 * transition))) + 1;
    int pairs = std::clamp((estimate + 1) / 4, 1, int(MaxPairs));
    std::vector<double> side = kaiserHalfBand(pairs, beta);
    while (stopbandDb(side, stop) > -a && pairs < MaxPairs)
        side = kaiserHalfBand(++pairs, beta);

    m_side = std::move(side);
    m_pairs = pairs;
    m_history = taps() - 1;
    m_buffer.reset(size_t(m_history + Chunk));
    m_keepNext = true;
    return true;
}

void HalfBand64f::clear()
{
    if (!m_buffer.isNull())
        std::fill(m_buffer.data(), m_buffer.data() + m_buffer.size(), Complex64f{0.0, 0.0});
}

int HalfBand64f::process(Complex64f* data, int n)
{
    if (!data || n < 1 || m_pairs == 0)
        return 0;
    Complex64f* buffer = m_buffer.data();
    const double* side = m_side.data();
    const int pairs = m_pairs;
    int written = 0;
    for (int done = 0; done < n; done += Chunk) {
        const int len = std::min(int(Chunk), n - done);
        // The piece is copied before any output is written: outputs land at or before
        // the inputs already taken.
        std::memcpy(buffer + m_history, data + done, sizeof(Complex64f) * size_t(len));
        // Outputs fall on every second sample, starting where the running phase says.
        const int first = m_history + (m_keepNext ? 0 : 1);
        const int last = m_history + len;
        const int count = first < last ? (last - first + 1) / 2 : 0;
        decimate(buffer, data + written, side, pairs, first, last);
        written += count;
        if (len % 2 != 0)
            m_keepNext = !m_keepNext;
        std::memmove(buffer, buffer + len, sizeof(Complex64f) * size_t(m_history));
    }
    return written;
}
