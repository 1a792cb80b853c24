#include "spectrumcompress.h"

#include <QtGlobal>
#include <algorithm>

void SpectrumCompress::compress(float* values, signed char* out, int count)
{
    if (!values || !out)
        return;
    for (int i = 0; i < count; ++i) {
        const float v = values[i];
        if (v > 20.0f) {
            values[i] = 20.0f;
            out[i] = 50;
        } else if (v > -140.0f) {
            out[i] = static_cast<signed char>(qRound(v) + 30);
        } else {
            // Also NaN, which fails both comparisons.
            values[i] = -140.0f;
            out[i] = -110;
        }
    }
}

int SpectrumCompress::resizeBuffer(const signed char* in, int inCount, signed char* out, int outCount)
{
    if (!in || !out || inCount <= 0 || outCount <= 0)
        return -1;
    const double step = 1.0 / (static_cast<double>(outCount) / static_cast<double>(inCount));
    if (step < 1.0)
        return -1;
    double pos = 0.0;
    int i = 0;
    while (i < outCount) {
        const int c = qRound(pos);
        if (c >= inCount)
            break;
        pos += step;
        // Accumulated rounding must never reach past the last bin.
        const int d = std::min(std::max(qRound(pos), c + 1), inCount);
        out[i++] = *std::max_element(in + c, in + d);
    }
    return i;
}
