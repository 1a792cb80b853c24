#include "clipper.h"

#include <algorithm>

namespace {

// Over the parts as plain values; built for the baseline instruction set and for AVX2,
// whose blends clamp four values at a time.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void clamp(double* __restrict part, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i)
        part[i] = std::min(std::max(part[i], -1.0), 1.0);
}

} // namespace

void Clipper::process(Complex64f* data, unsigned int n)
{
    if (!m_enabled || n == 0 || !data)
        return;
    clamp(&data[0].re, 2 * n);
}
