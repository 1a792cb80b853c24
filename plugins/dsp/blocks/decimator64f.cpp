/*
 * Plans the half-band stages once in init, then chains them in process. Each stage works in place
 * and returns how many samples it left.
 */
#include "decimator64f.h"

#include <cmath>

double Decimator64f::init(double srcRate, double dstRate, double pass, double attenuationDb)
{
    m_stages = 0;
    double rate = srcRate;
    // With a non-finite rate or a destination at or below 0 no stage is built, and the source rate
    // is returned.
    if (std::isfinite(srcRate) && std::isfinite(dstRate) && dstRate > 0.0) {
        while (m_stages < MaxStages) {
            const double half = rate / 2.0;
            const bool exact = std::fabs(half - dstRate) <= dstRate * 1e-12;
            // Example, 192000 to 48000: 96000 is at least 96000, so it is a stage. Then 48000 is
            // exact, so there is a second stage and the plan ends at 48000. From 250000, 62500
            // would fall below 96000, so it stops at 125000.
            if (!exact && half < 2.0 * dstRate)
                break;
            // A stage that cannot be designed ends the cascade at the rate reached so far.
            if (!m_stage[size_t(m_stages)].design(rate, pass, attenuationDb))
                break;
            ++m_stages;
            rate = exact ? dstRate : half;
            if (exact)
                break;
        }
    }
    m_outputRate = rate;
    return rate;
}

void Decimator64f::clear()
{
    for (int i = 0; i < m_stages; ++i)
        m_stage[size_t(i)].clear();
}

int Decimator64f::process(Complex64f* data, int n)
{
    // Stops early once a stage leaves nothing.
    for (int i = 0; i < m_stages && n > 0; ++i)
        n = m_stage[size_t(i)].process(data, n);
    return n;
}
