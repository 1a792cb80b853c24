#ifndef PCMCONVERT_H
#define PCMCONVERT_H

#include <QtGlobal>

#include "norlundcomplex.h"

// Conversions between the sample type and interleaved PCM. A stereo frame is left
// (re), right (im); a mono frame carries re only and decodes into both parts.
class PcmConvert
{
public:
    static constexpr double int16Scale = 32767.0;
    // The double nearest to 1/32767.
    static constexpr double int16Inverse = 1.0 / 32767.0;

    // Saturates instead of wrapping: a sample slightly above full scale must not flip
    // sign, and NaN from a broken DSP chain must not reach the encoder as noise.
    static inline qint16 toInt16(double x)
    {
        const double v = x * int16Scale;
        if (v != v)
            return 0;
        if (v >= int16Scale)
            return 32767;
        if (v <= -int16Scale)
            return -32767;
        return static_cast<qint16>(static_cast<int>(v));
    }

    static inline void interleave(const Complex* src, float* dst, int frames, int channels)
    {
        if (channels == 2) {
            for (int i = 0; i < frames; ++i) {
                dst[2 * i] = static_cast<float>(src[i].re);
                dst[2 * i + 1] = static_cast<float>(src[i].im);
            }
        } else {
            for (int i = 0; i < frames; ++i)
                dst[i] = static_cast<float>(src[i].re);
        }
    }

    static inline void interleave(const Complex* src, qint16* dst, int frames, int channels)
    {
        if (channels == 2) {
            for (int i = 0; i < frames; ++i) {
                dst[2 * i] = toInt16(src[i].re);
                dst[2 * i + 1] = toInt16(src[i].im);
            }
        } else {
            for (int i = 0; i < frames; ++i)
                dst[i] = toInt16(src[i].re);
        }
    }

    static inline void deinterleave(const float* src, Complex* dst, int frames, int channels)
    {
        if (channels == 2) {
            for (int i = 0; i < frames; ++i) {
                dst[i].re = src[2 * i];
                dst[i].im = src[2 * i + 1];
            }
        } else {
            for (int i = 0; i < frames; ++i)
                dst[i].re = dst[i].im = src[i];
        }
    }

    static inline void deinterleave(const qint16* src, Complex* dst, int frames, int channels)
    {
        if (channels == 2) {
            for (int i = 0; i < frames; ++i) {
                dst[i].re = src[2 * i] * int16Inverse;
                dst[i].im = src[2 * i + 1] * int16Inverse;
            }
        } else {
            for (int i = 0; i < frames; ++i)
                dst[i].re = dst[i].im = src[i] * int16Inverse;
        }
    }
};

#endif // PCMCONVERT_H
