#include "spectrumcompress.h"

#include <QtGlobal>
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Qt's qRound of a float, floor(c + 0.5) in single precision, without a branch or a
// library call: c + 0.5 + 256 is exact in double, so truncation is the floor. Equal to
// qRound for every float from -140 to 20 (checked exhaustively).
inline int roundHalfUp(float c)
{
    const float half = c + 0.5f;
    return static_cast<int>(static_cast<double>(half) + 256.0) - 256;
}

} // namespace

void SpectrumCompress::compress(float* values, signed char* out, int count)
{
    if (!values || !out)
        return;
    int i = 0;
#if defined(__SSE2__)
    // Four values at a time, the same arithmetic as below. MAXPS returns its second
    // operand when either is NaN, so a NaN lands at the floor.
    const __m128 floor = _mm_set1_ps(-140.0f);
    const __m128 ceiling = _mm_set1_ps(20.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128d bias = _mm_set1_pd(256.0);
    const __m128i offset = _mm_set1_epi32(256 - 30);
    for (; i + 4 <= count; i += 4) {
        const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(values + i), floor), ceiling);
        _mm_storeu_ps(values + i, c);
        const __m128 h = _mm_add_ps(c, half);
        const __m128i low = _mm_cvttpd_epi32(_mm_add_pd(_mm_cvtps_pd(h), bias));
        const __m128i high = _mm_cvttpd_epi32(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(h, h)), bias));
        const __m128i bytes = _mm_sub_epi32(_mm_unpacklo_epi64(low, high), offset);
        const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(bytes, bytes), bytes);
        const int word = _mm_cvtsi128_si32(packed);
        std::memcpy(out + i, &word, 4);
    }
#endif
    for (; i < count; ++i) {
        const float v = values[i];
        // NaN fails the comparison and lands at the floor.
        float c = v > -140.0f ? v : -140.0f;
        c = c < 20.0f ? c : 20.0f;
        values[i] = c;
        out[i] = static_cast<signed char>(roundHalfUp(c) + 30);
    }
}

int SpectrumCompress::resizeBuffer(const signed char* in, int inCount, signed char* out, int outCount)
{
    if (!in || !out || inCount <= 0 || outCount <= 0)
        return -1;
    const double step = 1.0 / (static_cast<double>(outCount) / static_cast<double>(inCount));
    if (step < 1.0)
        return -1;
    // Shares of a whole number of bins (16384 to 2048, the default, and every other
    // power of two) come out the same as from the general walk below.
    if (inCount % outCount == 0) {
        const int width = inCount / outCount;
        for (int i = 0; i < outCount; ++i) {
            const signed char* share = in + static_cast<ptrdiff_t>(i) * width;
            signed char peak = share[0];
            for (int j = 1; j < width; ++j)
                peak = share[j] > peak ? share[j] : peak;
            out[i] = peak;
        }
        return outCount;
    }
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
