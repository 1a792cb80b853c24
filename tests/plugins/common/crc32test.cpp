/*
 * Checks Crc32::compute against known CRC-32 values, including the empty input, and checks that a
 * partial result passed as the third argument continues the computation over the rest of the
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crc32.h"

// Reference values from zlib.crc32 (Python), computed outside this code.
TEST(Crc32, MatchesZlib)
{
    struct Case { const char* text; std::uint32_t crc; };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Crc32::compute(c.text, std::strlen(c.text)), c.crc) << c.text;
}

TEST(Crc32, ContinuesAcrossPieces)
{
    const char text[] = "123456789";
    // The CRC of the first four bytes, fed in as the start value for the last five, must equal the
    // CRC of the whole string.
    const std::uint32_t first = Crc32::compute(text, 4);
    EXPECT_EQ(Crc32::compute(text + 4, 5, first), 0xCBF43926u);
}
