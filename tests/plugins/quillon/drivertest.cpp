// The driver against the fake bridge: listing, opening, command frames, the stream
// and its faults.
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "autopreamp.h"
#include "fakebridge.h"
#include "fakeengine.h"
#include "logcatcher.h"
#include "quillonconstants.h"
#include "quillondriver.h"

namespace {

using FakeBridge::control;
using FakeBridge::frame;

constexpr const char* Serial = "KRV02A001";

// The share of samples with the tone's level. A machine too busy to parse in time
// loses a chunk now and then, and with it a packet's samples.
double shareAtLevel(const QVector<Complex>& samples, double level)
{
    int good = 0;
    for (const Complex& c : samples)
        good += std::abs(std::hypot(c.re, c.im) - level) < 1e-3;
    return samples.isEmpty() ? 0.0 : double(good) / samples.size();
}

// What the process writes to its error stream (file descriptor 2) while it lives: the
// libraries' own complaints, which no Qt message handler sees.
class StderrCapture
{
public:
    StderrCapture() : m_file(std::tmpfile())
    {
        std::fflush(stderr);
        m_saved = dup(2);
        dup2(fileno(m_file), 2);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        std::fclose(m_file);
    }
    std::string text()
    {
        std::fflush(stderr);
        std::string out;
        std::rewind(m_file);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
            out.append(buffer, n);
        std::fseek(m_file, 0, SEEK_END);
        return out;
    }

private:
    std::FILE* m_file;
    int m_saved = -1;
};

QString frequencyFrame(double hz)
{
    return frame(1, quint32(qint64(hz * 34.952533333333335)));
}

class DriverTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeBridge::reset({{Serial, "Quillon receiver"}}); }

    std::unique_ptr<QuillonDriver> opened()
    {
        auto driver = std::make_unique<QuillonDriver>(&engine, Serial);
        EXPECT_TRUE(driver->open());
        fakeftdi_clear_frames(Serial);
        return driver;
    }

    FakeEngine engine;
};

TEST_F(DriverTest, ListingRecognisesQuillonBridges)
{
    FakeBridge::reset({{"krv02b7", "FT232H"},
                       {"A1", "Dual RS232-HS"},
                       {"zx9", "My QUILLON receiver"},
                       {"Q1<b>;", "quillon"},
                       {"", "quillon"},
                       {"XKRV02", "other"}});
    EXPECT_EQ(QuillonDriver::discover(), (QList<QString>{"KRV02B7", "ZX9", "Q1B", "XKRV02"}));
    EXPECT_EQ(QuillonDriver::deviceCount(), 4);
    EXPECT_TRUE(QuillonDriver::avalible());
    EXPECT_EQ(QuillonDriver::indexOfSerial("ZX9"), 2);
    EXPECT_EQ(QuillonDriver::indexOfSerial("zx9"), -1);
    EXPECT_EQ(QuillonDriver::indexOfSerial("A1"), -1);
    EXPECT_EQ(QuillonDriver::serialNumber(), "krv02b7");
    EXPECT_EQ(QuillonDriver::readProduct(1), "Dual RS232-HS");
    EXPECT_EQ(QuillonDriver::readSerial(9), "");

    fakeftdi_set("krv02b7", "unplug", 1);
    EXPECT_EQ(QuillonDriver::discover(), (QList<QString>{"ZX9", "Q1B", "XKRV02"}));
    FakeBridge::reset({});
    EXPECT_TRUE(QuillonDriver::discover().isEmpty());
    EXPECT_FALSE(QuillonDriver::avalible());
}

// A bridge whose device node the user may not open cannot be recognised: each search
// says so once, naming every such bridge by bus and device number and the udev rule.
TEST_F(DriverTest, ListingWarnsOfBridgesItMayNotOpen)
{
    FakeBridge::reset({{"KRV02A001", "Quillon receiver"}, {"KRV02A002", "Quillon receiver"}, {"FT1", "FT232H"}});
    LogCatcher log;
    EXPECT_EQ(QuillonDriver::discover(), (QList<QString>{"KRV02A001", "KRV02A002"}));
    EXPECT_TRUE(log.messages().isEmpty());

    fakeftdi_set("KRV02A002", "noaccess", 1);
    fakeftdi_set("FT1", "noaccess", 1);
    const QString where = QStringLiteral("bus %1 device %2, bus %3 device %4")
                              .arg(FakeBridge::state("KRV02A002").bus)
                              .arg(FakeBridge::state("KRV02A002").address)
                              .arg(FakeBridge::state("FT1").bus)
                              .arg(FakeBridge::state("FT1").address);
    for (int search = 1; search <= 2; ++search) {
        EXPECT_EQ(QuillonDriver::discover(), QList<QString>{"KRV02A001"});
        EXPECT_EQ(log.messages().size(), search);
        EXPECT_EQ(log.count(where), search) << log.messages().join('\n').toStdString();
        EXPECT_EQ(log.count("/etc/udev/rules.d/70-quillon.rules"), search);
    }
    // Opening looks the bridges up again, and is no search.
    EXPECT_EQ(QuillonDriver::indexOfSerial("KRV02A001"), 0);
    EXPECT_EQ(log.messages().size(), 2);
}

TEST_F(DriverTest, OpenConfiguresTheBridgeOnce)
{
    QuillonDriver driver(&engine, Serial);
    ASSERT_TRUE(driver.open());
    FakeFtdiState s = FakeBridge::state(Serial);
    EXPECT_EQ(s.open, 1);
    EXPECT_EQ(s.resets, 1);
    EXPECT_EQ(s.bitmode, 0x40);
    EXPECT_EQ(s.latency, 16);
    EXPECT_EQ(s.inChunk, 32768u);
    EXPECT_EQ(s.outChunk, 512u);
    EXPECT_EQ(s.flow, 0x0100);
    EXPECT_TRUE(FakeBridge::frames(Serial).isEmpty());

    EXPECT_TRUE(driver.open());
    EXPECT_EQ(FakeBridge::state(Serial).opens, 1);
    driver.close();
    EXPECT_FALSE(driver.isOpen());
    EXPECT_EQ(FakeBridge::state(Serial).open, 0);
}

TEST_F(DriverTest, OpenFailures)
{
    LogCatcher log;
    QuillonDriver missing(&engine, "NOPE");
    EXPECT_FALSE(missing.open());
    EXPECT_EQ(log.count("Failed to find receiver with need serial"), 1);

    // A bridge that refuses FIFO mode is given back at once and may be asked again.
    fakeftdi_set(Serial, "failfifo", 1);
    QuillonDriver driver(&engine, Serial);
    EXPECT_FALSE(driver.open());
    EXPECT_EQ(FakeBridge::state(Serial).open, 0);
    fakeftdi_set(Serial, "failfifo", 0);
    EXPECT_TRUE(driver.open());

    // The bridge is claimed by the first driver.
    QuillonDriver second(&engine, Serial);
    EXPECT_FALSE(second.open());
    EXPECT_EQ(log.count("Can't open device? status:"), 1);
}

TEST_F(DriverTest, CommandFrames)
{
    struct Case {
        const char* name;
        std::function<void(QuillonDriver&)> action;
        QStringList frames;
    };
    const std::vector<Case> cases = {
        {"7.1 MHz", [](QuillonDriver& d) { d.setFreq(7100000); },
         {"5555555555010" "1aaaaca0e", control(0)}},
        {"1.8 MHz", [](QuillonDriver& d) { d.setFreq(1800000); }, {frame(1, 0x03C00000), control(0)}},
        {"55 MHz: no bypass", [](QuillonDriver& d) { d.setFreq(55000000); },
         {frame(1, quint32(qint64(55000000 * 34.952533333333335))), control(0)}},
        {"above 55 MHz: bypass", [](QuillonDriver& d) { d.setFreq(55000001); },
         {frame(1, quint32(qint64(55000001 * 34.952533333333335))), control(0x00010000)}},
        // Above the clock the word wraps: the receiver undersamples, through the bypass.
        {"130 MHz", [](QuillonDriver& d) { d.setFreq(130000000); }, {frame(1, 0x0ED55555), control(0x00010000)}},
        {"144.3 MHz", [](QuillonDriver& d) { d.setFreq(144300000); }, {frame(1, 0x2CA00000), control(0x00010000)}},
        {"the clock", [](QuillonDriver& d) { d.setFreq(122880000); }, {frame(1, 0), control(0x00010000)}},
        {"negative frequency wraps", [](QuillonDriver& d) { d.setFreq(-5); }, {frame(1, 0xFFFFFF52), control(0)}},
        {"no frame for NaN", [](QuillonDriver& d) { d.setFreq(std::nan("")); }, {}},
        {"no frame for infinity", [](QuillonDriver& d) { d.setFreq(HUGE_VAL); }, {}},
        {"rate 8", [](QuillonDriver& d) { d.setSampleRate(QuillonDriver::Rate3072k); }, {control(0x00020008)}},
        {"attenuator clamps", [](QuillonDriver& d) { d.setAtt(-70); }, {control(0), frame(4, 63)}},
        {"gain clamps high", [](QuillonDriver& d) { d.setAdcGain(20); },
         {control(0x40000000), frame(3, 0x25C0), control(0)}},
        {"gain clamps low", [](QuillonDriver& d) { d.setAdcGain(-3); },
         {control(0x40000000), frame(3, 0x2500), control(0)}},
        {"ADC reset", [](QuillonDriver& d) { d.setAdcReset(true); }, {control(0x80000000)}},
    };
    for (const Case& c : cases) {
        auto driver = opened();
        c.action(*driver);
        EXPECT_EQ(FakeBridge::frames(Serial), c.frames) << c.name;
    }
}

TEST_F(DriverTest, RateSetsTransferSizeAndFormat)
{
    auto driver = opened();
    const unsigned sizes[9] = {512, 1024, 2048, 4096, 8192, 8192, 16384, 32768, 65536};
    for (int id = 0; id <= 8; ++id) {
        driver->setSampleRate(QuillonDriver::SampleRate(id));
        EXPECT_EQ(FakeBridge::state(Serial).inChunk, sizes[id]) << id;
        EXPECT_EQ(FakeBridge::state(Serial).outChunk, 64u);
        EXPECT_EQ(driver->is16bitMode(), id > 4);
        EXPECT_EQ(FakeBridge::frames(Serial).last(), control(quint32(id) | (id > 4 ? 1u << 17 : 0u)));
    }
}

TEST_F(DriverTest, AdcInitAndPreampAgain)
{
    auto driver = opened();
    driver->adcInit();
    QStringList expected = {control(0), control(0x80000000), control(0)};
    for (quint16 word : QuillonDriver::AdcInitWords)
        expected << control(0x40000000) << frame(3, word) << control(0);
    EXPECT_EQ(FakeBridge::frames(Serial), expected);

    // With a preamplifier setting the initialisation ends with it again.
    driver->setPreamp(3);
    QTest::qWait(250); // applied at its tick, so no tick falls into the initialisation
    fakeftdi_clear_frames(Serial);
    driver->adcInit();
    expected << control(0) << frame(4, 0) << control(0x40000000) << frame(3, 0x2560) << control(0);
    EXPECT_EQ(FakeBridge::frames(Serial).mid(0, expected.size()), expected);
    EXPECT_EQ(FakeBridge::state(Serial).gain, 6);
}

TEST_F(DriverTest, PreampCodes)
{
    const std::vector<std::pair<float, int>> cases = {
        {6, 12}, {7.5f, 12}, {5.9f, 11}, {-31.5f, -63}, {-40, -63}, {-10.25f, -20}, {-0.4f, 0}, {0, 0}, {-31.4f, -62}};
    for (const auto& c : cases)
        EXPECT_EQ(QuillonDriver::preampCode(c.first), c.second) << c.first;
}

// Settings within one 100 ms interval reach the receiver once, with the last value.
TEST_F(DriverTest, PreampCoalescesOnTheTick)
{
    auto driver = opened();
    QTest::qWait(150);
    fakeftdi_clear_frames(Serial);
    driver->setPreamp(3);
    driver->setPreamp(-10.25f);
    QTest::qWait(250);
    EXPECT_EQ(FakeBridge::frames(Serial),
              (QStringList{control(0), frame(4, 20), control(0x40000000), frame(3, 0x2500), control(0)}));
    fakeftdi_clear_frames(Serial);
    driver->setPreamp(-10.25f);
    QTest::qWait(250);
    EXPECT_TRUE(FakeBridge::frames(Serial).isEmpty());
    driver->setPreamp(6);
    QTest::qWait(250);
    EXPECT_EQ(FakeBridge::frames(Serial),
              (QStringList{control(0), frame(4, 0), control(0x40000000), frame(3, 0x25C0), control(0)}));
}

TEST_F(DriverTest, ClosedDriverSendsNothing)
{
    QuillonDriver driver(&engine, Serial);
    driver.setFreq(7100000);
    driver.setSampleRate(QuillonDriver::Rate96k);
    driver.setBypass(true);
    driver.setAtt(10);
    driver.setAdcGain(3);
    driver.setAdcReg(0x1234);
    driver.setAdcReset(true);
    driver.adcInit();
    driver.setPreamp(6);
    QTest::qWait(250);
    EXPECT_FALSE(driver.setStart());
    EXPECT_TRUE(FakeBridge::frames(Serial).isEmpty());
    EXPECT_EQ(FakeBridge::state(Serial).opens, 0);
}

// At every rate the tone's samples reach the engine in blocks of 512 at full level.
TEST_F(DriverTest, StreamsAtEveryRate)
{
    fakeftdi_set(Serial, "tone_level", 0.5);
    auto driver = opened();
    driver->setFreq(7100000);
    for (int id = 0; id <= 8; ++id) {
        engine.clearSamples();
        driver->setSampleRate(QuillonDriver::SampleRate(id));
        ASSERT_TRUE(driver->setStart());
        EXPECT_TRUE(engine.isOpen());
        EXPECT_TRUE(driver->autoPreamp()->isAuto());
        const int wanted = id < 3 ? 20 : 60;
        EXPECT_TRUE(QTest::qWaitFor([&] { return engine.blocks >= wanted; }, 5000)) << id;
        // Whole packets, at least the rate's in-transfer size, at least eight transfers
        // in flight whenever one is looked at.
        const FakeFtdiState s = FakeBridge::state(Serial);
        EXPECT_EQ(s.transferSize, QuillonDriver::streamTransferSize(id)) << id;
        EXPECT_GE(QuillonDriver::streamTransferSize(id), QuillonDriver::inTransferSize(id)) << id;
        EXPECT_EQ(QuillonDriver::streamTransferSize(id) % 512, 0) << id;
        EXPECT_GE(s.transfersInFlight, 8) << id;
        EXPECT_TRUE(FakeBridge::state(Serial).controlWord & (1u << 19));
        EXPECT_GT(shareAtLevel(engine.samples(), 0.5), 0.99) << id;
        // A second start changes nothing.
        const int count = fakeftdi_frames(Serial, nullptr, 0);
        EXPECT_TRUE(driver->setStart());
        EXPECT_EQ(fakeftdi_frames(Serial, nullptr, 0), count);
        driver->setStop();
        EXPECT_FALSE(driver->isStarted());
        EXPECT_FALSE(engine.isOpen());
        driver->setStop();
        // The next control word, with the started bit clear, stops the receiver.
        driver->setFreq(7100000);
    }
}

// The bridge's receive FIFO holds well under a millisecond at the top rate. From the
// start word on, nothing is lost there at any rate, even when the reader's thread sees
// each finished transfer late (a busy machine).
TEST_F(DriverTest, NoFifoBytesLostAtAnyRate)
{
    engine.keep = false;
    auto driver = opened();
#if defined(__SANITIZE_ADDRESS__)
    // Instrumented, the reader and the fake take several times longer per transfer than
    // the bridge's four kilobytes last at the top rates on a busy machine: the FIFO gets
    // the room of that slowness, and a lost, reset or purged stream still shows.
    fakeftdi_set(Serial, "fifo", 1 << 20);
#endif
    for (int id = 0; id <= 8; ++id) {
        fakeftdi_set(Serial, "reap_us", id == 0 ? 20000 : 5000);
        // The receiver is stopped (started bit clear) before each start.
        driver->setSampleRate(QuillonDriver::SampleRate(id));
        const FakeFtdiState first = FakeBridge::state(Serial);
        ASSERT_TRUE(driver->setStart());
        // A quarter of a second of the stream.
        const double bytesPerSecond = SAMPLE_RATES.at(id) * 512.0 / (id > 4 ? 126.0 : 84.0);
        const auto wanted = first.bytesSent + static_cast<unsigned long long>(bytesPerSecond / 4);
        EXPECT_TRUE(QTest::qWaitFor([&] { return FakeBridge::state(Serial).bytesSent > wanted; }, 15000)) << id;
        const FakeFtdiState last = FakeBridge::state(Serial);
        driver->setStop();
        EXPECT_EQ(last.bytesLost - first.bytesLost, 0u) << id;
        EXPECT_GT(engine.blocks.load(), 0) << id;
    }
}

// A new rate while started: each transfer comes back and goes out again with the new
// rate's size, and the stream goes on without a restart (no purge) and without a loss.
TEST_F(DriverTest, RateChangeWhileStartedResizesTransfers)
{
    fakeftdi_set(Serial, "tone_level", 0.5);
    auto driver = opened();
    driver->setSampleRate(QuillonDriver::Rate192k);
    ASSERT_TRUE(driver->setStart());
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.blocks > 10; }, 3000));
    const FakeFtdiState first = FakeBridge::state(Serial);
    driver->setSampleRate(QuillonDriver::Rate3072k);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return FakeBridge::state(Serial).transferSize == QuillonDriver::streamTransferSize(8); }, 3000));
    engine.clearSamples();
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine.blocks > 200; }, 5000));
    const FakeFtdiState last = FakeBridge::state(Serial);
    driver->setStop();
    EXPECT_EQ(last.purges, first.purges);
    EXPECT_EQ(last.bytesLost, first.bytesLost);
    EXPECT_GT(shareAtLevel(engine.samples(), 0.5), 0.99);
}

// Stream restarts while another thread retunes every 2 ms, on a bus whose control
// requests take a millisecond: every frequency frame reaches the receiver, in order,
// and no command byte is held in the bridge's transmit buffer or purged from it.
TEST_F(DriverTest, RestartsWhileRetuningLoseNoFrame)
{
    fakeftdi_set(Serial, "control_us", 1000);
    engine.keep = false;
    auto driver = opened();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread retune([&] {
        while (!done.load()) {
            driver->setFreq(7000000.0 + 10.0 * sent.load());
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int restart = 0; restart < 10; ++restart) {
        driver->setSampleRate(QuillonDriver::SampleRate(restart % 9));
        EXPECT_TRUE(driver->setStart());
        QTest::qWait(40);
        driver->setStop();
    }
    done = true;
    retune.join();

    QStringList expected;
    for (int i = 0; i < sent.load(); ++i)
        expected << frequencyFrame(7000000.0 + 10.0 * i);
    const QStringList received = FakeBridge::frames(Serial).filter(QRegularExpression("^555555555501" "01"));
    EXPECT_EQ(received, expected);
    const FakeFtdiState s = FakeBridge::state(Serial);
    EXPECT_EQ(s.commandBytesPurged, 0u);
    EXPECT_EQ(s.commandBytesHeld, 0u);
    EXPECT_GE(sent.load(), 50);
}

// A stop cancels the transfers in flight and is over when each has come back, whether
// the bridge streams or is silent.
TEST_F(DriverTest, StopCancelsEveryTransfer)
{
    engine.keep = false;
    auto driver = opened();
    for (const bool silent : {false, true}) {
        fakeftdi_set(Serial, "stall", silent);
        driver->setSampleRate(QuillonDriver::Rate48k);
        ASSERT_TRUE(driver->setStart());
        QTest::qWait(100);
        const FakeFtdiState before = FakeBridge::state(Serial);
        EXPECT_EQ(before.transfersInFlight, QuillonDriver::StreamTransfers) << silent;
        driver->setStop();
        EXPECT_TRUE(driver->isFinished());
        const FakeFtdiState after = FakeBridge::state(Serial);
        EXPECT_EQ(after.transfersInFlight, 0) << silent;
        EXPECT_GT(after.transfersCancelled, before.transfersCancelled) << silent;
        EXPECT_EQ(after.transfersAbandoned, 0) << silent;
    }
    driver->close();
    EXPECT_EQ(FakeBridge::state(Serial).transfersAbandoned, 0);
}

TEST_F(DriverTest, ShortReadsSplitPackets)
{
    fakeftdi_set(Serial, "short", 333);
    auto driver = opened();
    driver->setSampleRate(QuillonDriver::Rate192k);
    driver->setStart();
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine.blocks >= 40; }, 5000));
    driver->setStop();
    EXPECT_GT(shareAtLevel(engine.samples(), 0.25), 0.99);
}

// A receiver that goes silent on a present bridge (which answers with status bytes
// only) is reported once after 3 s, not on every empty transfer; data that comes back
// re-arms the report.
TEST_F(DriverTest, ReportsSilenceOnce)
{
    LogCatcher log;
    auto driver = opened();
    QSignalSpy stopped(driver.get(), &QuillonDriver::stoped);
    driver->setSampleRate(QuillonDriver::Rate96k);
    driver->setStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.blocks > 5; }, 3000));
    fakeftdi_set(Serial, "stall", 1);
    QTest::qWait(2500);
    EXPECT_EQ(stopped.count(), 0);
    EXPECT_TRUE(stopped.wait(3000));
    QTest::qWait(500);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(log.count("STOPED!"), 1);
    fakeftdi_set(Serial, "stall", 0);
    const int blocks = engine.blocks.load();
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine.blocks > blocks + 5; }, 3000));
    fakeftdi_set(Serial, "stall", 1);
    EXPECT_TRUE(stopped.wait(5000));
    EXPECT_EQ(log.count("STOPED!"), 2);
    driver->setStop();
    driver->close();
}

class StreamEndTest : public DriverTest, public ::testing::WithParamInterface<const char*>
{
};

// A gone bridge, or a transfer that fails, ends the stream: one warning, the device
// reported stopped once, every transfer back, and nothing on the error stream.
TEST_P(StreamEndTest, EndsOnceWithEveryTransferBack)
{
    auto driver = opened();
    QSignalSpy stopped(driver.get(), &QuillonDriver::stoped);
    driver->setSampleRate(QuillonDriver::Rate768k);
    driver->setStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.blocks > 5; }, 3000));
    LogCatcher log;
    StderrCapture errors;
    fakeftdi_set(Serial, GetParam(), 1);
    EXPECT_TRUE(stopped.wait(5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver->isFinished(); }, 2000));
    QTest::qWait(500);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(log.messages().size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_EQ(log.count("USB stream ended:"), 1);
    const FakeFtdiState s = FakeBridge::state(Serial);
    EXPECT_EQ(s.transfersInFlight, 0);
    EXPECT_EQ(s.transfersAbandoned, 0);
    EXPECT_EQ(errors.text(), "");
    // The host stops and closes the device on the report.
    driver->setStop();
    driver->close();
    EXPECT_EQ(FakeBridge::state(Serial).transfersAbandoned, 0);
    EXPECT_EQ(log.messages().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamEndTest, ::testing::Values("unplug", "transfer_error"));

} // namespace
