#include "clipper.h"

#include <algorithm>

void Clipper::process(Complex64f* data, unsigned int n)
{
    if (!m_enabled || n == 0 || !data)
        return;
    for (unsigned int i = 0; i < n; ++i) {
        data[i].re = std::min(std::max(data[i].re, -1.0), 1.0);
        data[i].im = std::min(std::max(data[i].im, -1.0), 1.0);
    }
}
