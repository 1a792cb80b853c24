/*
 * Maps each complex sample into the carrier-centred range, replacing non-finite samples by zero
 * first, then band-limits the block with the filter that the constructor and setWidth() configure.
 */
#include "modulatoram64f.h"

#include <QDebug>

#include <cmath>

ModulatorAM64f::ModulatorAM64f()
{
    m_fir.setTaps(500);
    m_fir.setBandwidth(-0.05625, 0.05625);
}

void ModulatorAM64f::setWidth(double width)
{
    if (!std::isfinite(width))
        return;
    // NaN or infinity leaves the band as it was.
    m_fir.setBandwidth(-std::fabs(width), std::fabs(width));
}

void ModulatorAM64f::clear()
{
    m_fir.clear();
}

bool ModulatorAM64f::process(Complex64f* data, int n)
{
    if (!data || n < 1) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    for (int i = 0; i < n; ++i) {
        double re = data[i].re, im = data[i].im;
        if (!std::isfinite(re) || !std::isfinite(im))
            re = im = 0.0; // a broken sample sends the bare carrier
        // -1 maps to 0, 0 to the carrier 0.5 and 1 to 1.
        data[i].re = (re + 1.0) * 0.5;
        data[i].im = (im + 1.0) * 0.5;
    }
    return m_fir.process(data, n);
}
