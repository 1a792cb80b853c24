// RC6-32/20 against the published test vectors (the key schedule lives here only: the
// plug-in holds an expanded table), and the block/tail handling of the plug-in's key.
#include <gtest/gtest.h>

#include <QByteArray>

#include <array>
#include <vector>

#include "rc6.h"

namespace {
// Rotates left by n modulo 32; n == 0 is handled apart because shifting a 32-bit value right by 32
// is undefined.
quint32 rotl(quint32 x, quint32 n)
{
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

// The published RC6 key schedule for w = 32, r = 20.
std::array<quint32, Rc6::TableWords> expand(const QByteArray& key)
{
    // c is the key length in 32-bit words, at least 1, so an empty key still gets one zero word;
    // e.g. a 16-byte key gives c = 4.
    const int c = std::max(1, (key.size() + 3) / 4);
    std::vector<quint32> l(static_cast<size_t>(c), 0);
    // Loads the key little-endian: walking from the last byte, each byte is shifted in at the low
    // end, so key[0] ends up in the lowest byte of l[0].
    for (int i = key.size() - 1; i >= 0; --i)
        l[static_cast<size_t>(i / 4)] = (l[static_cast<size_t>(i / 4)] << 8) + quint8(key[i]);
    std::array<quint32, Rc6::TableWords> s{};
    // The table starts from the schedule's fixed initial value and grows by its fixed step.
    s[0] = 0xB7E15163;
    for (size_t i = 1; i < s.size(); ++i)
        s[i] = s[i - 1] + 0x9E3779B9;
    quint32 a = 0, b = 0;
    size_t i = 0, j = 0;
    // Mixing runs 3·max(c, table size) rounds, with table and key indices cycling independently; a
    // is rotated by 3, and b by the low five bits of a + b.
    for (int k = 0; k < 3 * std::max(c, Rc6::TableWords); ++k) {
        a = s[i] = rotl(s[i] + a + b, 3);
        b = l[j] = rotl(l[j] + a + b, a + b);
        i = (i + 1) % s.size();
        j = (j + 1) % l.size();
    }
    return s;
}
} // namespace

TEST(Rc6, PublishedTestVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000000", "8fc3a53656b1f778c129df4e9848a41e"},
        {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1", "524e192f4715c6231f51f6367ea43f18"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.key);
        const auto table = expand(QByteArray::fromHex(v.key));
        const QByteArray plain = QByteArray::fromHex(v.plain);
        uint block[4];
        // The block is read and written as four 32-bit words in memory, while the expected vectors
        // are compared as raw byte strings.
        Rc6::encryptBlock(table.data(), reinterpret_cast<const uint*>(plain.constData()), block);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(block), 16).toHex(), QByteArray(v.cipher));
        // Decrypting in place, with the same buffer as input and output, must give back the
        // plaintext.
        Rc6::decryptBlock(table.data(), block, block);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(block), 16), plain);
    }
}

TEST(Rc6, WholeBlocksAreEncipheredAndTheTailCopied)
{
    // 20 bytes make one 16-byte block plus a 4-byte tail.
    QByteArray plain(20, '\0');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i * 7 + 1);
    QByteArray cipher(20, '\0');
    Rc6::encrypt(reinterpret_cast<const uint*>(plain.constData()), reinterpret_cast<uint*>(cipher.data()), 20);
    EXPECT_NE(cipher.left(16), plain.left(16));
    // The 4-byte tail must come through unchanged.
    EXPECT_EQ(cipher.mid(16), plain.mid(16));
    uint single[4];
    // This encryptBlock takes no table and uses the plug-in's own key; its result must equal the
    // first 16 bytes produced by encrypt.
    Rc6::encryptBlock(reinterpret_cast<const uint*>(plain.constData()), single);
    EXPECT_EQ(cipher.left(16), QByteArray(reinterpret_cast<const char*>(single), 16));
    QByteArray back(20, '\0');
    Rc6::decrypt(reinterpret_cast<uint*>(back.data()), reinterpret_cast<const uint*>(cipher.constData()), 20);
    EXPECT_EQ(back, plain);
    // dencryptBlock run in place on the single block must restore the first plaintext block.
    Rc6::dencryptBlock(single, single);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(single), 16), plain.left(16));
}
