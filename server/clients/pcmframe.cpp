/*
 * Packs complex samples into 16-bit little-endian PCM payloads that fit one stream frame.
 */
#include "pcmframe.h"

#include <QtEndian>
#include <cmath>

#include "streamframeheader.h"

qint16 PcmFrame::toInt16(double x)
{
    const double scaled = x * 32767.0;
    if (!(scaled > -32768.0)) // also NaN
        return std::isnan(scaled) ? 0 : -32768;
    if (scaled >= 32767.0)
        return 32767;
    // Casting through int truncates toward zero: 0.5 gives 16383.5, stored as 16383.
    return static_cast<qint16>(static_cast<int>(scaled));
}

int PcmFrame::maxSamples(int channels)
{
    // Any channel count other than 1 is treated as stereo, four bytes a sample: 65535 / 4 = 16383
    // samples.
    return StreamFrameHeader::MaxPayload / (channels == 1 ? 2 : 4);
}

int PcmFrame::write(const Complex* samples, int count, int channels, uchar* payload)
{
    if (!samples || !payload || count <= 0)
        return 0;
    count = qMin(count, maxSamples(channels));
    if (channels == 1) {
        for (int i = 0; i < count; ++i)
            qToLittleEndian<qint16>(toInt16(samples[i].re), payload + 2 * i);
        return 2 * count;
    }
    for (int i = 0; i < count; ++i) {
        qToLittleEndian<qint16>(toInt16(samples[i].re), payload + 4 * i);
        qToLittleEndian<qint16>(toInt16(samples[i].im), payload + 4 * i + 2);
    }
    return 4 * count;
}
