// The calibration record in the EEPROM user area, and the guard that keeps a write
// away from the bridge's identity.
#include <QTest>

#include <gtest/gtest.h>

#include "crc32.h"
#include "fakebridge.h"
#include "fakeengine.h"
#include "ftdiuserarea.h"
#include "logcatcher.h"
#include "quillondriver.h"

namespace {

constexpr const char* Serial = "KRV02E1";

FtdiUserArea::Image image(const QByteArray& bytes)
{
    return FtdiUserArea::Image(bytes.begin(), bytes.end());
}

class EepromTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeBridge::reset({{Serial, "Quillon receiver"}}); }
    FakeEngine engine;
};

TEST_F(EepromTest, UserAreaOfAnImage)
{
    const FtdiUserArea::Image bridge = image(FakeBridge::eeprom(Serial));
    EXPECT_TRUE(FtdiUserArea::checksumValid(bridge));
    int start = 0;
    int size = 0;
    ASSERT_TRUE(FtdiUserArea::locate(bridge, start, size));
    // Three descriptors from 0x40: "Norlund", "Quillon receiver", "KRV02E1".
    EXPECT_EQ(start, 0x40 + 16 + 34 + 16);
    EXPECT_EQ(size, 254 - start);

    struct Case {
        const char* name;
        int size;
        bool garbage;
        bool built;
    } cases[] = {
        {"exact size", size, false, true},
        {"one byte more would reach the checksum", size + 1, false, false},
        {"smaller", size - 1, false, false},
        {"unknown layout", size, true, false},
    };
    for (const Case& c : cases) {
        FtdiUserArea::Image old = bridge;
        if (c.garbage)
            old[255] ^= 1;
        std::vector<std::uint8_t> data(std::size_t(c.size + 1), 0xA5);
        FtdiUserArea::Image updated;
        std::string reason;
        EXPECT_EQ(FtdiUserArea::build(old, data.data(), c.size, updated, reason), c.built) << c.name;
        if (!c.built)
            continue;
        EXPECT_TRUE(FtdiUserArea::checksumValid(updated));
        EXPECT_TRUE(FtdiUserArea::sameOutsideArea(old, updated, start, size));
        EXPECT_EQ(updated[std::size_t(start)], 0xA5);
    }
}

// 16-bit words in which two images differ.
int differentWords(const QByteArray& a, const QByteArray& b)
{
    int count = 0;
    for (int i = 0; i + 1 < a.size(); i += 2)
        count += a.mid(i, 2) != b.mid(i, 2);
    return count;
}

TEST_F(EepromTest, RecordRoundTripThroughTheBridge)
{
    const QByteArray before = FakeBridge::eeprom(Serial);
    QuillonDriver driver(&engine, Serial);
    QuillonDriver::Calibrations record;
    record.userPreampCoeff = 1.5;
    record.userFreqCoeff = 0.9999995;
    record.adminPreampCoeff = -0.5;
    record.adminFreqCoeff = 1.000001;
    record.crc = record.computeCrc();
    ASSERT_TRUE(driver.write(record));
    // Opened for the transfer only.
    EXPECT_FALSE(driver.isOpen());
    FakeFtdiState s = FakeBridge::state(Serial);
    EXPECT_EQ(s.open, 0);

    const QByteArray after = FakeBridge::eeprom(Serial);
    // One write request per changed word (record and checksum), none elsewhere, and
    // the bridge neither reset again nor given another latency by the write.
    EXPECT_GT(differentWords(before, after), 1);
    EXPECT_EQ(s.eepromWords, differentWords(before, after));
    EXPECT_EQ(s.eepromForeign, 0);
    EXPECT_EQ(s.resets, 1);
    EXPECT_EQ(s.latency, 16);
    int start = 0;
    int size = 0;
    FtdiUserArea::locate(image(before), start, size);
    EXPECT_TRUE(FtdiUserArea::sameOutsideArea(image(before), image(after), start, size));
    EXPECT_TRUE(FtdiUserArea::checksumValid(image(after)));
    // Stored little-endian: four doubles and the CRC-32 of their 32 bytes.
    const QByteArray stored = after.mid(start, 36);
    EXPECT_EQ(stored.left(32), record.toBytes().left(32));
    quint32 crc = 0;
    for (int i = 0; i < 4; ++i)
        crc |= quint32(quint8(stored[32 + i])) << (8 * i);
    EXPECT_EQ(crc, Crc32::compute(stored.constData(), 32));

    QuillonDriver::Calibrations back;
    ASSERT_TRUE(driver.read(back));
    EXPECT_EQ(back.userPreampCoeff, 1.5);
    EXPECT_EQ(back.userFreqCoeff, 0.9999995);
    EXPECT_EQ(back.adminPreampCoeff, -0.5);
    EXPECT_EQ(back.adminFreqCoeff, 1.000001);
    EXPECT_EQ(back.crc, record.crc);

    // The same record again changes no word, so nothing is written.
    ASSERT_TRUE(driver.write(record));
    EXPECT_EQ(FakeBridge::state(Serial).eepromWords, s.eepromWords);
    EXPECT_EQ(FakeBridge::eeprom(Serial), after);
}

// An EEPROM that does not keep what it is sent (worn out, write-protected) is found
// by reading the image back.
TEST_F(EepromTest, ImageReadBackAfterTheWrite)
{
    LogCatcher log;
    fakeftdi_set(Serial, "eeprom_readonly", 1);
    const QByteArray before = FakeBridge::eeprom(Serial);
    QuillonDriver driver(&engine, Serial);
    QuillonDriver::Calibrations record;
    record.userPreampCoeff = 2.0;
    record.crc = record.computeCrc();
    EXPECT_FALSE(driver.write(record));
    EXPECT_GT(FakeBridge::state(Serial).eepromWords, 0);
    EXPECT_EQ(FakeBridge::eeprom(Serial), before);
    EXPECT_EQ(log.count("EEPROM read back differs"), 1);
    EXPECT_EQ(log.count("Failed write calibrations!"), 1);
}

TEST_F(EepromTest, GuardRefusesAnImageOfUnknownLayout)
{
    LogCatcher log;
    fakeftdi_set(Serial, "eeprom_garbage", 1);
    const QByteArray before = FakeBridge::eeprom(Serial);
    QuillonDriver driver(&engine, Serial);
    QuillonDriver::Calibrations record;
    record.crc = record.computeCrc();
    EXPECT_FALSE(driver.write(record));
    EXPECT_EQ(FakeBridge::eeprom(Serial), before);
    EXPECT_EQ(FakeBridge::state(Serial).eepromWords, 0);
    EXPECT_EQ(log.count("EEPROM write refused"), 1);
    // Closed again after the failed transfer.
    EXPECT_EQ(FakeBridge::state(Serial).open, 0);
}

TEST_F(EepromTest, TransferWithoutBridge)
{
    LogCatcher log;
    QuillonDriver driver(&engine, "ABSENT");
    QuillonDriver::Calibrations record;
    EXPECT_FALSE(driver.read(record));
    EXPECT_FALSE(driver.write(record));
    EXPECT_EQ(log.count("Can't open device!"), 2);
}

} // namespace
