#ifndef SDRCRC_H
#define SDRCRC_H

#include <QtGlobal>

// Checks of the transceiver protocol: the CRC-32 of every revision A request and of
// the calibration block, and the SMBus CRC-8.
class SdrCrc
{
public:
    // CRC-32 over `size` bytes at `data` (read byte by byte whatever the pointer type).
    static quint32 crc32(const unsigned int* data, unsigned int size);
    // CRC-8, polynomial 0x07, initial value 0, no reflection, no final XOR.
    static quint8 crc8(const unsigned char* data, int size);
};

// The same CRC-32 as SdrCrc::crc32, under the name the calibration check uses.
quint32 calcCrc32(const unsigned char* data, unsigned int size);

#endif // SDRCRC_H
