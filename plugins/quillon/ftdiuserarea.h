#ifndef FTDIUSERAREA_H
#define FTDIUSERAREA_H

#include <cstdint>
#include <string>
#include <vector>

// The free part of an FTDI bridge's EEPROM image that an application may use: the
// bytes after the last USB string descriptor and before the checksum word at the
// end. The descriptor table (offset, length pairs at bytes 0x0E to 0x13) says where
// the strings end; offsets carry an address flag on some chips, so they are taken
// modulo the image size.
//
// The bridge's identity (vendor and product ids, strings, chip settings) lives
// outside this area, and a bridge whose checksum no longer matches falls back to its
// factory defaults. So a new image is built only from a checksum-valid old one, with
// its checksum recomputed, and only when every other byte stays as it was.
class FtdiUserArea
{
public:
    using Image = std::vector<std::uint8_t>;

    // Start and size of the area; false when the image has none.
    static bool locate(const Image& image, int& start, int& size);
    // The checksum of the image's words without its last one.
    static std::uint16_t checksum(const Image& image);
    static bool checksumValid(const Image& image);
    // `updated` := `image` with `data` (exactly the area's size) in the area and a new
    // checksum. False, with the reason, when that would touch anything else.
    static bool build(const Image& image, const std::uint8_t* data, int size, Image& updated,
                      std::string& reason);
    // Bytes outside the area and the checksum word are equal in both images.
    static bool sameOutsideArea(const Image& a, const Image& b, int start, int size);
    // Indexes of the 16-bit words in which two images of one size differ, ascending
    // (so the checksum word, the last one, comes last).
    static std::vector<int> changedWords(const Image& a, const Image& b);
};

#endif // FTDIUSERAREA_H
