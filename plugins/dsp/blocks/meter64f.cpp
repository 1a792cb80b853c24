/*
 * Turns each block's power sum into a dB level blended into a slow reading; a failed sum leaves
 * the reading as it was.
 */
#include "meter64f.h"

#include <QDebug>

#include <cmath>

#include "veclib.h"
#include "vecops.h"

void Meter64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return;
    }
    double sum = 0.0;
    m_status = vec::powerSum(data, n, sum);
    if (m_status != vec::Ok) {
        qWarning() << Q_FUNC_INFO << __LINE__ << vec::statusText(m_status);
        return;
    }
    // The 1e-20 keeps silence finite: a sum of 0 gives -430, which is raised to Floor.
    double v = 20.0 * std::log10(std::sqrt(sum / n) + 1e-20) - 30.0;
    if (!std::isfinite(v) || v < Floor)
        v = Floor;
    m_dbm = m_smoothing * v + (1.0 - m_smoothing) * m_dbm;
}
