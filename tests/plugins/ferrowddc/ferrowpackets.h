#ifndef FERROWPACKETS_H
#define FERROWPACKETS_H

#include <QByteArray>
#include <QList>
#include <QVector>

#include <cstdint>
#include <utility>

// The receiver's side of the datagrams, written for the tests from the wire layout:
// sample packets with 24-bit codes, command replies, little-endian fields.
namespace TestPackets {

constexpr int packetSize = 1210;
constexpr int samples = 200;

inline void put(QByteArray& d, int offset, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        d[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::uint64_t get(const QByteArray& d, int offset, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(d[offset + i])) << (8 * i);
    return v;
}

// I and Q codes in -8388608..8388607.
using Codes = QVector<std::pair<std::int32_t, std::int32_t>>;

inline Codes ramp(int seed)
{
    Codes codes;
    for (std::int64_t i = 0; i < samples; ++i)
        codes.append({static_cast<std::int32_t>((seed * 7919LL + i * 104729) % 8388607 - 4194303),
                      static_cast<std::int32_t>(-((seed + i) * 65537 % 8388608))});
    return codes;
}

inline QByteArray samplePacket(std::uint16_t sequence, int receiver, const Codes& codes)
{
    QByteArray d(packetSize, '\0');
    put(d, 0, 0x1234, 2);
    put(d, 2, 0xFFFE, 2);
    put(d, 4, 1, 2);
    put(d, 6, sequence, 2);
    d[8] = 0x5A;
    d[9] = static_cast<char>(receiver);
    for (int i = 0; i < samples && i < codes.size(); ++i) {
        put(d, 10 + 6 * i, static_cast<std::uint32_t>(codes[i].first) & 0xFFFFFF, 3);
        put(d, 13 + 6 * i, static_cast<std::uint32_t>(codes[i].second) & 0xFFFFFF, 3);
    }
    return d;
}

inline QByteArray reply(std::uint16_t code, const QByteArray& payload = QByteArray(), std::uint32_t status = 1)
{
    QByteArray d(18, '\0');
    d[0] = 0x12;
    d[1] = static_cast<char>(0xFF);
    put(d, 2, code, 2);
    put(d, 4, static_cast<std::uint64_t>(payload.size()), 2);
    put(d, 10, status, 4);
    return d + payload;
}

inline std::uint16_t code(const QByteArray& d)
{
    return d.size() >= 4 ? static_cast<std::uint16_t>(get(d, 2, 2)) : 0;
}

// The requests in the order they first left: a re-send under load (of a late reply)
// is not counted twice.
inline QList<QByteArray> distinct(const QList<QByteArray>& requests)
{
    QList<QByteArray> out;
    for (const QByteArray& r : requests) {
        if (!out.contains(r))
            out.append(r);
    }
    return out;
}

} // namespace TestPackets

#endif // FERROWPACKETS_H
