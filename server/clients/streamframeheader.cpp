/*
 * Encodes and decodes the 18-byte stream frame header at fixed byte offsets.
 */
#include "streamframeheader.h"

#include <QtEndian>
#include <cstring>

void StreamFrameHeader::write(uchar* destination) const
{
    // Zeroing first leaves bytes 2 and 8 to 15 at 0, since no field is written there.
    std::memset(destination, 0, Size);
    destination[0] = type;
    destination[1] = receiver;
    destination[3] = compressed;
    destination[4] = channels;
    destination[5] = fixed;
    qToLittleEndian<quint16>(sequence, destination + 6);
    qToLittleEndian<quint16>(length, destination + 16);
}

bool StreamFrameHeader::read(const uchar* source, int size, StreamFrameHeader& header)
{
    // Fields are read only from a full header; on false, header is left untouched.
    if (!source || size < Size)
        return false;
    header.type = source[0];
    header.receiver = source[1];
    header.compressed = source[3];
    header.channels = source[4];
    header.fixed = source[5];
    header.sequence = qFromLittleEndian<quint16>(source + 6);
    header.length = qFromLittleEndian<quint16>(source + 16);
    return true;
}
