/*
 * Computes the protocol checksums: both CRC-32 entry points forward to Crc32::compute, and the
 * CRC-8 runs bit by bit, most significant bit first, over each byte.
 */
#include "sdrcrc.h"

#include "crc32.h"

quint32 SdrCrc::crc32(const unsigned int* data, unsigned int size)
{
    return Crc32::compute(data, size);
}

quint8 SdrCrc::crc8(const unsigned char* data, int size)
{
    quint8 crc = 0;
    for (int i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<quint8>((crc & 0x80u) ? ((crc << 1) ^ 0x07u) : (crc << 1));
    }
    return crc;
}

quint32 calcCrc32(const unsigned char* data, unsigned int size)
{
    return Crc32::compute(data, size);
}
