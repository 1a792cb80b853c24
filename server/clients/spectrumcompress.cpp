#include "spectrumcompress.h"

#include <QtGlobal>
#include <algorithm>

void SpectrumCompress::compress(float* values, signed char* out, int count)
{
    if (!values || !out)
        return;
    for (int i = 0; i < count; ++i) {
        const float v = values[i];
        // NaN fails both comparisons and lands at the floor.
        const float c = v > 20.0f ? 20.0f : (v > -140.0f ? v : -140.0f);
        values[i] = c;
        // Qt's qRound of a float, floor(c + 0.5) in single precision, without a branch
        // or a library call: c + 256.5 is exact in double, so truncation is the floor.
        // Equal to qRound for every float from -140 to 20 (checked exhaustively).
        const float half = c + 0.5f;
        out[i] = static_cast<signed char>(static_cast<int>(static_cast<double>(half) + 256.0) - 256 + 30);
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
    // Each share begins where the previous one ended (step >= 1, so shares never
    // overlap or leave a gap); accumulated rounding never reaches past the last bin.
    int c = qRound(pos);
    while (i < outCount && c < inCount) {
        pos += step;
        const int d = std::min(std::max(qRound(pos), c + 1), inCount);
        signed char peak = in[c];
        for (int j = c + 1; j < d; ++j)
            peak = in[j] > peak ? in[j] : peak;
        out[i++] = peak;
        c = d;
    }
    return i;
}
