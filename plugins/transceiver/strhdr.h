#ifndef STRHDR_H
#define STRHDR_H

#include <QtGlobal>

// Records of the transceiver sample stream. Everything travels little-endian; the
// structures are packed so that they can be laid over a received datagram once its
// length has been checked, and this code runs on little-endian hosts only.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "stream records are read in host order");

namespace StreamFormat {
constexpr int HeaderSize = 10;
constexpr int Samples = 200;                    // I/Q pairs per datagram
constexpr int SampleBytes = 6;                  // 24-bit I then 24-bit Q
constexpr int PayloadSize = Samples * SampleBytes;
constexpr int DatagramSize = HeaderSize + PayloadSize; // 1210
constexpr int HistorySize = 8;                  // answers kept per direction
constexpr int RealignAfter = 33;                // unmatched packets tolerated in a row

// Datagram types (bytes 2-3).
constexpr quint16 TypeReceive = 0xFFFE;
constexpr quint16 TypeTransmit = 0xFFFD;
constexpr quint16 TypeBandScope = 0xFFFC;
constexpr quint16 TypeTelemetry = 0x1F00;
constexpr quint16 TypeButtons = 0x1F01;

// Button bits of a button record.
constexpr quint32 ButtonPtt = 1u << 0;
constexpr quint32 ButtonDash = 1u << 1;
constexpr quint32 ButtonDot = 1u << 2;
constexpr quint32 ButtonMh31Ptt = 1u << 3;
constexpr quint32 ButtonCwPtt = 1u << 7;
constexpr quint32 ButtonVoxPtt = 1u << 8;
} // namespace StreamFormat

#pragma pack(push, 1)

// Header of every stream datagram.
struct STRHDR {
    quint16 reserved;  // returned unchanged
    quint16 type;
    quint16 dataFlag;  // non-zero: the samples follow
    quint16 sequence;  // separate counts for receive packets and transmit requests
    quint8 spare;      // returned unchanged
    quint8 receiver;   // receiver of a receive packet
};

// Telemetry record of protocol revision A.
struct adc_data {
    STRHDR header;
    quint8 unused0[4];
    quint8 supply;     // 0.1 V steps
    float temperature;
    quint8 unused1[8];
    float power;
    float swr;
};

// Telemetry record of protocol revision B.
struct ADC_DATA {
    STRHDR header;
    quint8 unused0[6];
    quint16 supply;    // 0.1 V steps
    float temperature;
    quint8 unused1[4];
    float swr;
    float power;
};

// Button record: PTT inputs and paddle contacts.
struct BUT_DATA {
    STRHDR header;
    quint8 unused[8];
    quint32 bits;
};

#pragma pack(pop)

static_assert(sizeof(STRHDR) == StreamFormat::HeaderSize, "STRHDR is 10 bytes");
static_assert(sizeof(adc_data) == 35, "revision A telemetry is 35 bytes");
static_assert(sizeof(ADC_DATA) == 34, "revision B telemetry is 34 bytes");
static_assert(sizeof(BUT_DATA) == 22, "button record is 22 bytes");

#endif // STRHDR_H
