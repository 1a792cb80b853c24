/*
 * Reads a little-endian double by copying its 64 raw bits.
 */
#include "ferrowwire.h"

#include <cstring>

double FerrowWire::f64(const unsigned char* p)
{
    const std::uint64_t bits = u64(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
