#ifndef RC6_H
#define RC6_H

#include <QtGlobal>

// The block cipher RC6-32/20 (32-bit words, 20 rounds, 16-byte blocks) with the boot
// loader's expanded key table; no key schedule runs here. Blocks are read as four
// little-endian words. Lengths are in bytes; a tail shorter than a block is copied
// unchanged.
class Rc6
{
public:
    static constexpr int BlockSize = 16;
    static constexpr int TableWords = 44;

    static void encrypt(const uint* in, uint* out, uint length);
    static void decrypt(uint* out, const uint* in, uint length);
    static void encryptBlock(const uint* in, uint* out);
    static void dencryptBlock(const uint* in, uint* out);

    // The same with another expanded table of TableWords words.
    static void encryptBlock(const quint32* table, const uint* in, uint* out);
    static void decryptBlock(const quint32* table, const uint* in, uint* out);
};

#endif // RC6_H
