/*
 * Converts each sample to its envelope in blocks through a scratch buffer, then hands the whole
 * run to the post filter. The band edge is normalised by the sample rate.
 */
#include "demodulatoram64f.h"

#include <QDebug>

#include <cmath>

#include "veclib.h"
#include "vecops.h"

// m_sampleRate is declared before m_post, so it already holds 44100 when the post filter is built
// from it.
DemodulatorAM64f::DemodulatorAM64f()
    : m_post(500, m_sampleRate)
    , m_magnitude(MagnitudeBlock)
{
    updateBand();
}

void DemodulatorAM64f::setSampleRate(double hz)
{
    if (!std::isfinite(hz) || !(hz > 0.0) || qFuzzyCompare(hz, m_sampleRate))
        return;
    m_sampleRate = hz;
    m_post.setSampleRate(hz);
    updateBand();
}

void DemodulatorAM64f::setPostFilter(double hz)
{
    if (!std::isfinite(hz) || qFuzzyCompare(hz, m_postFilter))
        return;
    m_postFilter = hz;
    updateBand();
}

void DemodulatorAM64f::updateBand()
{
    // The band is normalised: the defaults give 5000 / 44100, about 0.113.
    m_post.setBand(0.0, m_postFilter / m_sampleRate);
}

void DemodulatorAM64f::clear()
{
    m_post.clear();
}

bool DemodulatorAM64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    double* magnitude = m_magnitude.data();
    // The scratch holds 16384 values, so 40000 samples go through as 16384, 16384 and 7232.
    for (int done = 0; done < n; done += MagnitudeBlock) {
        const int len = qMin(MagnitudeBlock, n - done);
        m_status = vec::magnitude(data + done, magnitude, len);
        if (m_status != vec::Ok) {
            qWarning() << Q_FUNC_INFO << __LINE__ << vec::statusText(m_status);
            // A failing block returns false before the post filter runs, so the blocks already
            // done stay as envelopes.
            return false;
        }
        // A non-finite envelope would stay in the filters' state: silence instead.
        for (int i = 0; i < len; ++i)
            if (!std::isfinite(magnitude[i]))
                magnitude[i] = 0.0;
        m_status = vec::merge(magnitude, magnitude, data + done, len);
        if (m_status != vec::Ok) {
            qWarning() << Q_FUNC_INFO << __LINE__ << vec::statusText(m_status);
            return false;
        }
    }
    return m_post.process(data, n, Q_FUNC_INFO);
}
