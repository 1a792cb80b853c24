/*
 * Shifts a complex signal in frequency by multiplying it with a generated unit tone. setOsc stores
 * the tone frequency, and process builds the tone in the member buffer and multiplies it into the
 * data piece by piece.
 */
#include "heterodyne64f.h"

#include <QDebug>

#include <cmath>

#include "veclib.h"
#include "vecops.h"

Heterodyne64f::Heterodyne64f()
    : m_tone(ToneBlock)
{
}

void Heterodyne64f::setOsc(double f)
{
    // The negated test also catches NaN. Otherwise, f = 0.25 stores 0.75 and f = -0.25 stores
    // 0.25.
    if (!(f >= -0.5 && f < 0.5))
        m_frequency = 0.5;
    else if (f > 0.0)
        m_frequency = 1.0 - f;
    else
        m_frequency = -f;
}

bool Heterodyne64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    // No shift: the tone would be one constant rotation, and none at phase 0.
    if (m_frequency == 0.0) {
        // At zero frequency the tone is the constant rotation by m_phase, so no buffer is needed.
        if (m_phase == 0.0)
            return true;
        const double c = std::cos(m_phase), s = std::sin(m_phase);
        for (int i = 0; i < n; ++i) {
            const double re = data[i].re, im = data[i].im;
            data[i].re = re * c - im * s;
            data[i].im = re * s + im * c;
        }
        return true;
    }
    for (int done = 0; done < n; done += ToneBlock) {
        // The last piece may be shorter: n = 2500 runs as 1024, 1024 and 452.
        const int len = qMin(int(ToneBlock), n - done);
        m_status = vec::tone(m_tone.data(), len, 1.0, m_frequency, m_phase);
        if (m_status == vec::Ok)
            m_status = vec::mul(m_tone.data(), data + done, len);
        if (m_status != vec::Ok) {
            qWarning() << Q_FUNC_INFO << __LINE__ << vec::statusText(m_status);
            return false;
        }
    }
    return true;
}
