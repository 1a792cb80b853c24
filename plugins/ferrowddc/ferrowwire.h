#ifndef FERROWWIRE_H
#define FERROWWIRE_H

#include <cstddef>
#include <cstdint>

// Datagram layouts of the FerrowDDC receiver and little-endian field access.
// Every reader here is given a buffer whose length the caller has checked.
namespace FerrowWire {

// Command requests and replies: an 18-byte header, then the payload.
constexpr int commandHeaderSize = 18;
constexpr std::uint8_t deviceId = 0x12;
constexpr std::uint8_t marker = 0xFF;
constexpr std::uint32_t statusOk = 1;
constexpr int codeOffset = 2;
constexpr int lengthOffset = 4;
constexpr int argumentOffset = 6;
constexpr int statusOffset = 10;

// Sample packets: a 10-byte stream header, then 200 samples of two 24-bit values.
constexpr int streamHeaderSize = 10;
constexpr int samplesPerPacket = 200;
constexpr int bytesPerSample = 6;
constexpr int samplePacketSize = streamHeaderSize + samplesPerPacket * bytesPerSample; // 1210
constexpr int dataFlagOffset = 4;
constexpr int sequenceOffset = 6;
constexpr int receiverOffset = 9;
constexpr std::uint16_t typeSamples = 0xFFFE;
constexpr std::uint16_t typeBandScope = 0xFFFC;

// Largest positive 24-bit code; it decodes to 1.0.
constexpr double fullScale = 8388607.0;

enum Command : std::uint16_t {
    CmdStart = 0x01,
    CmdStop = 0x02,
    CmdPreamp = 0x05,
    CmdExtCtrl = 0x07,
    CmdFreq = 0x08,
    CmdCalibration = 0x0E,
    CmdInformation = 0x1A,
    CmdLpf = 0x1B,
    CmdFrontEnd = 0x29,
};

// Calibration reply: header, CRC-32 of bytes 22-93, eight level corrections and the
// frequency coefficient as little-endian doubles.
constexpr int calibrationReplySize = 94;
constexpr int calibrationCrcOffset = 18;
constexpr int calibrationDataOffset = 22;
constexpr int calibrationLevelCount = 8;

// Information reply: header and the receiver's 36-byte information record.
constexpr int informationRecordSize = 36;
constexpr int informationReplySize = commandHeaderSize + informationRecordSize; // 54

constexpr int startPayloadSize = 50;

inline std::uint16_t u16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t u32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
         | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t u64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

double f64(const unsigned char* p);

inline void putU16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void putU32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void putU64(unsigned char* p, std::uint64_t v)
{
    putU32(p, static_cast<std::uint32_t>(v));
    putU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// One signed 24-bit little-endian sample value.
inline std::int32_t s24(const unsigned char* p)
{
    const std::uint32_t raw = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
                            | (static_cast<std::uint32_t>(p[2]) << 16);
    return static_cast<std::int32_t>(raw << 8) >> 8;
}

} // namespace FerrowWire

#endif // FERROWWIRE_H
