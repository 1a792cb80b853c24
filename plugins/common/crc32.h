#ifndef CRC32_H
#define CRC32_H

#include <cstddef>
#include <cstdint>

// CRC-32 of ISO 3309 / IEEE 802.3 (reflected polynomial 0xEDB88320, initial and
// final value 0xFFFFFFFF): the check of revision A requests, calibration blocks and
// the USB receiver's EEPROM record. `crc` continues an earlier result, so a long
// buffer may be checked in pieces.
namespace Crc32 {
std::uint32_t compute(const void* data, std::size_t size, std::uint32_t crc = 0);
}

#endif // CRC32_H
