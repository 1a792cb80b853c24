/*
 * Enciphers and deciphers 16-byte blocks with RC6 using a fixed expanded key table, so no key
 * schedule runs. The table-taking block functions do the rounds. The other entry points bind them
 * to BootKey, and the buffer functions run every whole block through them and copy a shorter tail
 * unchanged. Words go through little-endian byte copies, so buffers need no alignment and the host
 * byte order does not matter.
 */
#include "rc6.h"

#include <QtEndian>

#include <cstring>

namespace {
// The boot loader's expanded key. A device accepts only images enciphered with its
// own key; this table is a stand-in of the right form for building and testing.
constexpr quint32 BootKey[Rc6::TableWords] = {
    0x6AFEA53E, 0x2243A215, 0x1E856210, 0xEC5511D6, 0x3E058EB9, 0xB55BCE56, 0x5DA481B1, 0x43121C63,
    0xD18612E1, 0x2DD57FC3, 0xE8C0F44C, 0xB059FFBE, 0x2E663557, 0x2BD741F2, 0xE20349EA, 0x1DA496B8,
    0x2AB89A89, 0xD3056C90, 0xDB2320BD, 0x7D7E88BD, 0xCEE1CF9C, 0xACC17C9C, 0x430392AC, 0x0B971FB9,
    0xC97E6718, 0x264C4CA1, 0xF06AAF6A, 0x420E6D9B, 0x11108A8F, 0x0BABDF35, 0x56AA3390, 0xAE521470,
    0x4AC2F300, 0x6A72DD99, 0xC736AF52, 0x508361B0, 0xE72F1C4C, 0xBD3A3392, 0x44C86195, 0x932CD296,
    0x0A56253A, 0xA37D62FE, 0x1A3D07F8, 0xB9BE6061,
};
// The rounds use table words up to index 2 x Rounds + 3 = 43, which is why the table holds 44.
constexpr int Rounds = 20;

quint32 rotl(quint32 x, quint32 n)
{
    // A shift by 32 is undefined in C++, so only the low five bits count, and a count of zero
    // returns x as it is.
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

quint32 rotr(quint32 x, quint32 n)
{
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
}

struct Words {
    quint32 a, b, c, d;
};

Words load(const uint* block)
{
    const uchar* bytes = reinterpret_cast<const uchar*>(block);
    return {qFromLittleEndian<quint32>(bytes), qFromLittleEndian<quint32>(bytes + 4),
            qFromLittleEndian<quint32>(bytes + 8), qFromLittleEndian<quint32>(bytes + 12)};
}

void store(const Words& w, uint* block)
{
    uchar* bytes = reinterpret_cast<uchar*>(block);
    qToLittleEndian(w.a, bytes);
    qToLittleEndian(w.b, bytes + 4);
    qToLittleEndian(w.c, bytes + 8);
    qToLittleEndian(w.d, bytes + 12);
}

// Whole blocks through `cipher`, the tail copied. Pointers may be unaligned byte
// positions, so they travel as bytes.
template<typename Cipher>
void blocks(const uint* in, uint* out, uint length, Cipher cipher)
{
    const uchar* src = reinterpret_cast<const uchar*>(in);
    uchar* dst = reinterpret_cast<uchar*>(out);
    uint done = 0;
    // Example with 40 bytes: the blocks at 0 and 16 are processed and the last 8 bytes are copied.
    // The condition is written so that it cannot wrap below zero.
    for (; done + Rc6::BlockSize <= length; done += Rc6::BlockSize) {
        uint block[4];
        std::memcpy(block, src + done, sizeof block);
        cipher(block, block);
        std::memcpy(dst + done, block, sizeof block);
    }
    // memmove because in and out may be the same buffer.
    if (done < length)
        std::memmove(dst + done, src + done, length - done);
}
} // namespace

void Rc6::encryptBlock(const quint32* s, const uint* in, uint* out)
{
    Words w = load(in);
    w.b += s[0];
    w.d += s[1];
    for (int i = 1; i <= Rounds; ++i) {
        // t and u are B(2B+1) and D(2D+1) rotated left by 5; only their low five bits act as
        // rotation counts.
        const quint32 t = rotl(w.b * (2 * w.b + 1), 5);
        const quint32 u = rotl(w.d * (2 * w.d + 1), 5);
        w.a = rotl(w.a ^ t, u) + s[2 * i];
        w.c = rotl(w.c ^ u, t) + s[2 * i + 1];
        // The registers rotate left: (A, B, C, D) becomes (B, C, D, A).
        w = {w.b, w.c, w.d, w.a};
    }
    w.a += s[2 * Rounds + 2];
    w.c += s[2 * Rounds + 3];
    store(w, out);
}

void Rc6::decryptBlock(const quint32* s, const uint* in, uint* out)
{
    Words w = load(in);
    w.c -= s[2 * Rounds + 3];
    w.a -= s[2 * Rounds + 2];
    for (int i = Rounds; i >= 1; --i) {
        // The register rotation is undone first, so t and u are recomputed from the same B and D
        // that the encryption used.
        w = {w.d, w.a, w.b, w.c};
        const quint32 u = rotl(w.d * (2 * w.d + 1), 5);
        const quint32 t = rotl(w.b * (2 * w.b + 1), 5);
        w.c = rotr(w.c - s[2 * i + 1], t) ^ u;
        w.a = rotr(w.a - s[2 * i], u) ^ t;
    }
    w.d -= s[1];
    w.b -= s[0];
    store(w, out);
}

void Rc6::encryptBlock(const uint* in, uint* out)
{
    encryptBlock(BootKey, in, out);
}

void Rc6::dencryptBlock(const uint* in, uint* out)
{
    decryptBlock(BootKey, in, out);
}

void Rc6::encrypt(const uint* in, uint* out, uint length)
{
    blocks(in, out, length, [](const uint* i, uint* o) { encryptBlock(BootKey, i, o); });
}

// The output buffer comes first here, the reverse of encrypt().
void Rc6::decrypt(uint* out, const uint* in, uint length)
{
    blocks(in, out, length, [](const uint* i, uint* o) { decryptBlock(BootKey, i, o); });
}
