#ifndef STREAMFRAMEHEADER_H
#define STREAMFRAMEHEADER_H

#include <QtGlobal>

// The 18-byte little-endian header in front of every binary WebSocket frame:
//   0 type, 1 receiver, 2 reserved, 3 compressed (1 Opus), 4 channels, 5 fixed value,
//   6..7 sequence, 8..15 reserved, 16..17 payload length.
// The payload follows directly.
struct StreamFrameHeader
{
    enum Type : quint8 {
        Spectrum = 0,
        Iq = 1,
        Audio = 2
    };

    static constexpr int Size = 18;
    static constexpr int MaxPayload = 0xFFFF;
    static constexpr int MaxFrame = Size + MaxPayload;

    quint8 type = 0;
    quint8 receiver = 0;
    quint8 compressed = 0;
    quint8 channels = 0;
    quint8 fixed = 0;
    quint16 sequence = 0;
    quint16 length = 0;

    // Writes all 18 bytes; the reserved ones are 0.
    void write(uchar* destination) const;
    // Reads the fields of a frame of `size` bytes; false when it is shorter than a header.
    static bool read(const uchar* source, int size, StreamFrameHeader& header);
};

#endif // STREAMFRAMEHEADER_H
