/*
 * Works out an FTDI EEPROM image's user area and checksum from the bytes alone, reading words
 * little-endian; nothing here talks to a device. locate finds the area from the string descriptor
 * table, and checksum and checksumValid cover the last word. build combines locate, checksumValid
 * and sameOutsideArea to make a new image, and changedWords lists the words that differ between
 * two images.
 */
#include "ftdiuserarea.h"

#include <algorithm>
#include <cstring>

namespace {

bool validSize(std::size_t n)
{
    // Only 128, 256, 512 or 1024 bytes pass: n & (n - 1) is zero only for a power of two.
    return n >= 128 && n <= 1024 && (n & (n - 1)) == 0;
}

std::uint16_t word(const FtdiUserArea::Image& image, std::size_t index)
{
    // Low byte first: image bytes 0x34, 0x12 give the word 0x1234.
    return std::uint16_t(image[2 * index] | (image[2 * index + 1] << 8));
}

} // namespace

bool FtdiUserArea::locate(const Image& image, int& start, int& size)
{
    start = 0;
    size = 0;
    if (!validSize(image.size()))
        return false;
    const int n = int(image.size());
    // The area never starts before the end of the descriptor table, even when no string is
    // present.
    int end = 0x14; // the descriptor table itself
    // Three pairs at 0x0E, 0x10 and 0x12, each an offset byte then a length byte; a length of 0
    // means no string.
    for (int pair = 0x0E; pair <= 0x12; pair += 2) {
        const int length = image[pair + 1];
        if (length == 0)
            continue;
        // Example in a 256-byte image: offset 0x9A with length 0x20 ends at 0xBA; in a 128-byte
        // image the same offset is masked to 0x1A.
        end = std::max(end, (image[pair] & (n - 1)) + length);
    }
    // Rounded up to even so the area starts on a word: 0xBB becomes 0xBC.
    end = (end + 1) & ~1;
    if (end > n - 2)
        return false;
    start = end;
    // Example: a 256-byte image with strings ending at 0xBC has 256 - 2 - 188 = 66 bytes of area.
    size = n - 2 - end;
    return size > 0;
}

std::uint16_t FtdiUserArea::checksum(const Image& image)
{
    // Starts at 0xAAAA; each word is XORed in and the sum rotated left by one bit.
    std::uint16_t sum = 0xAAAA;
    const std::size_t words = image.size() / 2;
    // i + 1 < words leaves out the last word, where the checksum itself is stored.
    for (std::size_t i = 0; i + 1 < words; ++i) {
        sum ^= word(image, i);
        sum = std::uint16_t((sum << 1) | (sum >> 15));
    }
    return sum;
}

bool FtdiUserArea::checksumValid(const Image& image)
{
    return validSize(image.size()) && word(image, image.size() / 2 - 1) == checksum(image);
}

bool FtdiUserArea::sameOutsideArea(const Image& a, const Image& b, int start, int size)
{
    if (a.size() != b.size() || a.size() < 2)
        return false;
    // The last two bytes, the checksum word, are never compared.
    const std::size_t end = a.size() - 2;
    for (std::size_t i = 0; i < end; ++i) {
        if (int(i) >= start && int(i) < start + size)
            continue;
        if (a[i] != b[i])
            return false;
    }
    return true;
}

std::vector<int> FtdiUserArea::changedWords(const Image& a, const Image& b)
{
    std::vector<int> words;
    if (a.size() != b.size())
        return words;
    // Images of different sizes give no words, and an odd last byte is not compared.
    for (std::size_t i = 0; i + 1 < a.size(); i += 2)
        if (a[i] != b[i] || a[i + 1] != b[i + 1])
            words.push_back(int(i / 2));
    return words;
}

bool FtdiUserArea::build(const Image& image, const std::uint8_t* data, int size, Image& updated,
                         std::string& reason)
{
    int start = 0;
    int areaSize = 0;
    if (!locate(image, start, areaSize)) {
        reason = "the EEPROM has no user area";
        return false;
    }
    // Checked after locate, so an image of a size that is not valid reports the missing area
    // first.
    if (!checksumValid(image)) {
        reason = "the EEPROM checksum does not match, its layout is unknown";
        return false;
    }
    // Only a write of exactly the area's size is accepted; a shorter one is refused, not padded.
    if (size != areaSize || !data) {
        reason = "the data does not fit the user area";
        return false;
    }
    updated = image;
    std::memcpy(updated.data() + start, data, std::size_t(size));
    const std::uint16_t sum = checksum(updated);
    // The new checksum goes into the last word, low byte first.
    updated[updated.size() - 2] = std::uint8_t(sum & 0xFF);
    updated[updated.size() - 1] = std::uint8_t(sum >> 8);
    // Last check before success: every byte outside the area and the checksum word must equal the
    // old image.
    if (!sameOutsideArea(image, updated, start, areaSize)) {
        reason = "the write would change bytes outside the user area";
        return false;
    }
    return true;
}
