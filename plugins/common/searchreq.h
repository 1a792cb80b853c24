#ifndef SEARCHREQ_H
#define SEARCHREQ_H

#include <QByteArray>

// The 24-byte discovery request: id byte, 0xFF, request code 0x1A00, eighteen
// zero bytes and the Internet checksum of the first 22 bytes (all little-endian).
struct SEARCH_REQ {
    static constexpr int size = 24;
    static constexpr quint16 code = 0x1A00;

    static QByteArray build(quint8 deviceId);
    // Ones' complement of the ones'-complement sum of the little-endian 16-bit
    // words of `data` (an odd last byte counts as a low byte).
    static quint16 checksum(const uchar* data, int size);
};

#endif // SEARCHREQ_H
