// Request bytes against vectors computed outside the code (Python's struct and zlib).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtEndian>

#include "device.h"
#include "keldhdr.h"
#include "sdrcrc.h"

namespace {

// Parses hex text with its spaces removed, so vectors can be written in byte groups.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Gives a 32-bit value as four little-endian bytes, for use as a request payload.
QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

constexpr bool revisionA = ModelProfile::Protocol::revision == Revision::A;

} // namespace

TEST(WireFormat, InformationRequest)
{
    // The information request is 18 bytes for every model; which expected bytes apply depends on
    // the model name.
    const QByteArray request = Device::makeRequest(ModelProfile::Protocol::getInfo);
    ASSERT_EQ(request.size(), 18);
    if (QString(ModelProfile::model) == "Pimbrel")
        EXPECT_EQ(request.toHex(' '), hex("03 FF 12 00 00 00 00 00 00 00 00 00 00 00 9C 3F A0 F4").toHex(' '));
    else if (QString(ModelProfile::model) == "Tessmor")
        EXPECT_EQ(request.toHex(' '), hex("32 FF 1A 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00").toHex(' '));
    else
        EXPECT_EQ(request.toHex(' '), hex("01 FF 1A 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00").toHex(' '));
}

TEST(WireFormat, RequestWithPayloadAndArgument)
{
    QByteArray payload(8, '\0');
    qToLittleEndian<quint64>(71000000, payload.data());
    // A receive frequency of 71 MHz as a little-endian 64-bit payload with argument 1: 71000000 is
    // 0x043B5FC0, so both expected requests end in C0 5F 3B 04 00 00 00 00.
    const QByteArray request = Device::makeRequest(ModelProfile::Protocol::setRxFrequency, payload, 1);
    // In revision A the payload follows a 4-byte CRC; in revision B the request starts with the
    // device id and has no CRC.
    if (revisionA)
        EXPECT_EQ(request.toHex(' '),
                  hex("03 FF 07 00 08 00 01 00 00 00 00 00 00 00 DB 5A E4 98 C0 5F 3B 04 00 00 00 00").toHex(' '));
    else
        EXPECT_EQ(request.toHex(' '),
                  (QByteArray(1, char(ModelProfile::deviceId))
                   + hex("FF 08 00 08 00 01 00 00 00 01 00 00 00 00 00 00 00 C0 5F 3B 04 00 00 00 00"))
                      .toHex(' '));
}

TEST(WireFormat, RevisionACrcCoversTheWholeRequest)
{
    if (!revisionA)
        GTEST_SKIP() << "revision B requests carry no CRC";
    // Preamp 1 and the start-stream example, both checked with zlib.
    EXPECT_EQ(Device::makeRequest(0x04, u32(1)).toHex(' '),
              hex("03 FF 04 00 04 00 00 00 00 00 00 00 00 00 D2 2F C3 3A 01 00 00 00").toHex(' '));
    const QByteArray start = Device::makeRequest(0x01, hex("02 01 00 00 05 04 04 03 02 02 02 01"));
    EXPECT_EQ(start.toHex(' '),
              hex("03 FF 01 00 0C 00 00 00 00 00 00 00 00 00 E5 5E 7B 0C 02 01 00 00 05 04 04 03 02 02 02 01")
                  .toHex(' '));
    // The CRC at bytes 14–17 is taken over the whole request, payload included, with those four
    // bytes zeroed; this recomputes it that way.
    QByteArray zeroed = start;
    zeroed.replace(14, 4, QByteArray(4, '\0'));
    EXPECT_EQ(SdrCrc::crc32(reinterpret_cast<const unsigned int*>(zeroed.constData()), zeroed.size()),
              qFromLittleEndian<quint32>(start.constData() + 14));
}

TEST(WireFormat, Checksums)
{
    const QByteArray check("123456789");
    const auto* bytes = reinterpret_cast<const unsigned char*>(check.constData());
    // 0xCBF43926 is the standard CRC-32 check value for "123456789", and an empty input gives 0.
    EXPECT_EQ(calcCrc32(bytes, 9), 0xCBF43926u);
    EXPECT_EQ(calcCrc32(bytes, 0), 0u);
    EXPECT_EQ(SdrCrc::crc8(bytes, 9), 0xF4); // SMBus PEC check value
    // A calibration block: c0 = 12.5, c1 = 2, then bytes i % 251.
    QByteArray block(16, '\0');
    qToLittleEndian<double>(12.5, block.data());
    qToLittleEndian<double>(2.0, block.data() + 8);
    for (int i = 0; i < 300; ++i)
        block.append(char(i % 251));
    EXPECT_EQ(calcCrc32(reinterpret_cast<const unsigned char*>(block.constData()), 316), 0x3547DF36u);
}

TEST(WireFormat, InformationRecord)
{
    // family 2, firmware 52.8, status bits 0x9D7, number 123456
    const QByteArray record = hex("AA BB 02 00 34 00 08 00") + QByteArray(16, '\x5A') + hex("D7 09 00 00 40 E2 01 00");
    ASSERT_EQ(record.size(), KELD_HDR::size);
    KELD_HDR info;
    info.read(record.constData());
    EXPECT_EQ(info.family, 2);
    EXPECT_EQ(info.firmwareMajor, 52);
    EXPECT_EQ(info.firmwareMinor, 8);
    EXPECT_EQ(info.statusBits, 0x9D7u);
    EXPECT_EQ(info.number, 123456u);
    // write must reproduce the record byte for byte, including the bytes not checked above.
    QByteArray back(KELD_HDR::size, '\0');
    info.write(back.data());
    EXPECT_EQ(back, record);
}
