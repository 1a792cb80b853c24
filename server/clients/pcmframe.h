#ifndef PCMFRAME_H
#define PCMFRAME_H

#include <QtGlobal>

#include "norlundcomplex.h"

// 16-bit little-endian PCM payloads of audio frames: `re` is the left (or only)
// channel, `im` the right one.
class PcmFrame
{
public:
    // x * 32767 truncated toward zero, saturated to 16 bits; NaN gives 0.
    static qint16 toInt16(double x);
    // The most samples one payload of at most 65535 bytes can carry.
    static int maxSamples(int channels);
    // Writes count samples (at most maxSamples) and returns the payload length in bytes.
    static int write(const Complex* samples, int count, int channels, uchar* payload);

    PcmFrame() = delete;
};

#endif // PCMFRAME_H
