// The facade as the host drives it, in front of the fake bridge.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "calibrationcontrol.h"
#include "fakebridge.h"
#include "fakeengine.h"
#include "logcatcher.h"
#include "quillonconstants.h"
#include "quilloncontrol.h"
#include "quillondriver.h"
#include "sdrdeviceinfo.h"

namespace {

using FakeBridge::control;
using FakeBridge::frame;

// Serial of the one device the fake bridge offers in every test.
constexpr const char* Serial = "KRV02C1";

// Malformed text gives an empty object, which the tests never rely on.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

class ControlTest : public ::testing::Test
{
protected:
    // Each test starts with a fresh fake bridge holding one device, a device record for it and a
    // facade given the fake engine as its DSP.
    void SetUp() override
    {
        FakeBridge::reset({{Serial, "Quillon"}});
        record = std::make_unique<SdrDeviceInfo>("Quillon", SdrDeviceInfoAbstract::Receiver, Serial,
                                                 QHostAddress::Any, 0, 1, SAMPLE_RATES, ferrowPreamps);
        facade = std::make_unique<QuillonControl>(record.get());
        facade->setDsp(engine);
    }
    void TearDown() override
    {
        // The facade goes first, while the engine and the record it was given still exist.
        facade.reset();
    }

    // Writes a calibration record through its own driver on the same serial; with goodCrc false
    // the lowest CRC bit is flipped so the record fails its check.
    void storeRecord(double userPreamp, double userFreq, double adminPreamp, double adminFreq, bool goodCrc = true)
    {
        QuillonDriver writer(&engine, Serial);
        QuillonDriver::Calibrations r;
        r.userPreampCoeff = userPreamp;
        r.userFreqCoeff = userFreq;
        r.adminPreampCoeff = adminPreamp;
        r.adminFreqCoeff = adminFreq;
        r.crc = r.computeCrc() ^ (goodCrc ? 0u : 1u);
        ASSERT_TRUE(writer.write(r));
    }

    // Frames after a settle of two preamplifier ticks.
    QStringList settledFrames()
    {
        QTest::qWait(250);
        return FakeBridge::frames(Serial);
    }

    FakeEngine engine;
    std::unique_ptr<SdrDeviceInfo> record;
    std::unique_ptr<QuillonControl> facade;
};

// Before open there is no driver: one of these calls logs that exactly once. A facade without a
// DSP cannot open at all.
TEST_F(ControlTest, RecordAndOpen)
{
    LogCatcher log;
    EXPECT_EQ(facade->info()->serial(), Serial);
    EXPECT_EQ(facade->info()->preampList(), ferrowPreamps);
    EXPECT_EQ(facade->info()->sampleRates().size(), 9);
    EXPECT_FALSE(facade->isStart());
    EXPECT_EQ(log.count("pDriver is nullptr!"), 1);

    QuillonControl noEngine(record.get());
    EXPECT_FALSE(noEngine.open());
    EXPECT_EQ(log.count("pDsp is nullptr"), 1);

    EXPECT_TRUE(facade->open());
    EXPECT_TRUE(facade->isOpen());
    // open alone does not open the bridge device; that waits for start.
    EXPECT_EQ(FakeBridge::state(Serial).opens, 0); // the bridge opens with start
    facade->close();
    EXPECT_FALSE(facade->isOpen());
}

TEST_F(ControlTest, StartSequenceAsTheBridgeSeesIt)
{
    ASSERT_TRUE(facade->open());
    facade->start(8, 1);
    ASSERT_TRUE(facade->isStart());
    EXPECT_EQ(engine.rateReceiver, -1);
    EXPECT_EQ(engine.srcRate, 3072000);
    const QStringList frames = FakeBridge::frames(Serial);
    // The low bits of the control word hold the sample rate id, 8 here; bits 17, 19, 30 and 31 are
    // set as the expected list shows, with bit 30 around each register frame of type 3 and bit 19
    // last as the started bit.
    const quint32 rate = 8 | 1u << 17;
    QStringList expected = {control(rate),
                            frame(1, QuillonCommandFrame::frequencyWord(1800000)), control(rate),
                            frame(1, QuillonCommandFrame::frequencyWord(1800000)), control(rate),
                            control(rate), control(rate | 1u << 31), control(rate)};
    // One bit-30 control, register frame and plain control for each ADC initialisation word, in
    // table order.
    for (quint16 word : QuillonDriver::AdcInitWords)
        expected << control(rate | 1u << 30) << frame(3, word) << control(rate);
    // The preamplifier setting follows the initialisation, then the started bit.
    expected << control(rate) << frame(4, 0) << control(rate | 1u << 30) << frame(3, 0x2500) << control(rate);
    expected << control(rate | 1u << 19);
    // The bypass frame of the stored setting comes between the frequencies.
    expected.insert(3, control(rate));
    // Only the start of the recorded frames is compared, since streaming may add more.
    EXPECT_EQ(frames.mid(0, expected.size()), expected);
    // The engine must receive more than ten blocks within 3 s once started.
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine.blocks > 10; }, 3000));
    facade->stop();
    EXPECT_FALSE(facade->isStart());
    EXPECT_EQ(FakeBridge::state(Serial).open, 1); // stays open across stop
}

TEST_F(ControlTest, StartCorrectsItsArguments)
{
    LogCatcher log;
    // start before open logs the missing driver; after open and close it logs that the device is
    // not open.
    facade->start(0, 1);
    EXPECT_EQ(log.count("pDriver is nullptr!"), 1);
    facade->open();
    facade->close();
    facade->start(0, 1);
    EXPECT_EQ(log.count("Device isn't opened!"), 1);
    facade->open();

    // An id above 8 falls back to 0: 48 kHz and 0 in the control word's low 16 bits. Id 2 gives
    // 192 kHz and 2.
    facade->start(12, 1);
    EXPECT_EQ(log.count("sampleRateId isn't valid value: 12 max valid value: 8 Will use value 0"), 1);
    EXPECT_EQ(engine.srcRate, 48000);
    EXPECT_EQ(FakeBridge::state(Serial).controlWord & 0xFFFF, 0u);
    facade->stop();
    facade->start(2, 2);
    EXPECT_EQ(log.count("receiverCount isn't equals 1! Value: 2 Will use value 1."), 1);
    EXPECT_EQ(engine.srcRate, 192000);
    EXPECT_EQ(FakeBridge::state(Serial).controlWord & 0xFFFF, 2u);
    facade->stop();

    // With the device unplugged a new facade's start logs the open error and does not start.
    fakeftdi_set(Serial, "unplug", 1);
    facade->stop();
    QuillonControl other(record.get());
    other.setDsp(engine);
    other.open();
    other.start(0, 1);
    EXPECT_EQ(log.count("Open driver error!"), 1);
    EXPECT_FALSE(other.isStart());
}

TEST_F(ControlTest, PreampParameter)
{
    facade->open();
    facade->start(0, 1);
    struct Case {
        const char* param;
        double dB;
        int attenuator;
        // Each case: the preamp index sent, the dB it must report, and the attenuator and gain the
        // bridge must hold. The attenuator is twice the attenuation and the gain twice the
        // amplification, e.g. -10 dB gives 20 and +6 dB gives 12. Indexes 7 and -1 both give 6 dB.
        int gain;
    } cases[] = {
        {R"({"Quillon": {"preamp": 2}})", -10, 20, 0},
        {R"({"Quillon": {"preamp": 3}})", 0, 0, 0},
        {R"({"Quillon": {"preamp": 4}})", 6, 0, 12},
        {R"({"Quillon": {"preamp": 0}})", -30, 60, 0},
        {R"({"Quillon": {"preamp": 7}})", 6, 0, 12},
        {R"({"Quillon": {"preamp": 1}})", -20, 40, 0},
        {R"({"Quillon": {"preamp": -1}})", 6, 0, 12},
    };
    for (const Case& c : cases) {
        facade->setParam(json(c.param));
        EXPECT_EQ(facade->param().value("preamp").toDouble(), c.dB) << c.param;
        // Waits for the preamplifier's tick to send the setting before reading the bridge.
        QTest::qWait(250);
        EXPECT_EQ(FakeBridge::state(Serial).attenuator, c.attenuator) << c.param;
        EXPECT_EQ(FakeBridge::state(Serial).gain, c.gain) << c.param;
        // The stream keeps its level: the factor undoes the preamplifier.
        EXPECT_NEAR(facade->driver()->streamFactor(), std::pow(10.0, -c.dB / 20), 1e-9) << c.param;
    }
    facade->stop();
}

TEST_F(ControlTest, OscParameter)
{
    LogCatcher log;
    facade->open();
    facade->start(0, 1);
    log.clear();
    fakeftdi_clear_frames(Serial);
    facade->setParam(json(R"({"Quillon": {"osc": {"0": 7100000}}})"));
    // A new frequency sends one frequency frame, then a control word with only the started bit.
    EXPECT_EQ(FakeBridge::frames(Serial), (QStringList{frame(1, 0x0ECAAAAA), control(1u << 19)}));
    EXPECT_EQ(facade->param().value("osc").toObject().value("0").toDouble(), 7100000);
    fakeftdi_clear_frames(Serial);
    // Repeating a frequency, another oscillator index, an empty object and an lpf member must all
    // pass without a log line.
    facade->setParam(json(R"({"Quillon": {"osc": {"0": 7100000}}})"));
    facade->setParam(json(R"({"Quillon": {"osc": {"1": 5000000}}})"));
    facade->setParam(json(R"({"Quillon": {}})"));
    facade->setParam(json(R"({"Quillon": {"lpf": true}})"));
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString();
    // A different device key, a scalar member and an array member each log the format error, three
    // in all.
    facade->setParam(json(R"({"Pimbrel": {"osc": {"0": 1}}})"));
    EXPECT_EQ(log.count("Get jsonObject is error format"), 1);
    facade->setParam(json(R"({"Quillon": 7100000})"));
    facade->setParam(json(R"({"Quillon": [{"osc": {"0": 1}}]})"));
    EXPECT_EQ(log.count("Get jsonObject is error format"), 3) << "a member that is no object";
    // Non-finite frequencies are dropped without sending a frame.
    facade->setFreq(std::nan(""));
    facade->setFreq(INFINITY);
    EXPECT_TRUE(settledFrames().isEmpty());
    facade->stop();
}

TEST_F(ControlTest, AutomaticSteps)
{
    facade->open();
    // A second open must not connect the automatic steps twice, which would double each delta.
    facade->open(); // a second open must not double the steps
    facade->start(0, 1);
    struct Step {
        const char* preampParam;
        int delta;
        float result;
    } steps[] = {
        {R"({"Quillon": {"preamp": 4}})", -1, 5},
        {nullptr, 6, 6},
        {R"({"Quillon": {"preamp": 0}})", -4, -31.5f},
        {nullptr, -2, -31.5f},
        {nullptr, 0, -31.5f},
        {nullptr, 4, -27.5f},
    };
    for (const Step& s : steps) {
        if (s.preampParam)
            facade->setParam(json(s.preampParam));
        emit facade->driver()->deltaAtt(s.delta);
        EXPECT_FLOAT_EQ(facade->preamp(), s.result) << s.delta;
    }
    QTest::qWait(250);
    // -27.5 dB reaches the bridge as attenuator 55, twice the attenuation.
    EXPECT_EQ(FakeBridge::state(Serial).attenuator, 55);
    facade->stop();
}

// The preamplifier and frequency survive a stop and a start, and the receiver gets
// them again after its ADC initialisation.
TEST_F(ControlTest, SettingsSurviveStopAndStart)
{
    facade->open();
    facade->start(3, 1);
    facade->setParam(json(R"({"Quillon": {"preamp": 4, "osc": {"0": 14074000}}})"));
    QTest::qWait(250);
    facade->stop();
    fakeftdi_clear_frames(Serial);
    facade->start(5, 1);
    // The gain and frequency word are on the bridge at once after the restart, and the gain still
    // holds after a preamplifier tick.
    EXPECT_EQ(FakeBridge::state(Serial).gain, 12);
    EXPECT_EQ(FakeBridge::state(Serial).freqWord, QuillonCommandFrame::frequencyWord(14074000));
    QTest::qWait(250);
    EXPECT_EQ(FakeBridge::state(Serial).gain, 12);
    facade->stop();
}

// The host starts a receiver in a client's worker thread; the main thread's settings,
// reads and automatic steps meanwhile return at once and reach the receiver after the
// start.
TEST_F(ControlTest, MainThreadNeverWaitsForAStart)
{
    constexpr int OpenMs = 1500;
    facade->open();
    // The fake bridge's open takes 1.5 s, so start blocks the worker for at least that long.
    fakeftdi_set(Serial, "open_ms", OpenMs);
    QElapsedTimer startTime;
    startTime.start();
    std::unique_ptr<QThread> worker(QThread::create([this] { facade->start(8, 1); }));
    worker->start();
    // Well inside the bridge's open.
    QTest::qWait(200);

    QElapsedTimer calls;
    calls.start();
    facade->setParam(json(R"({"Quillon": {"preamp": 1, "osc": {"0": 7100000}}})"));
    emit facade->driver()->deltaAtt(-2);
    const QJsonObject param = facade->param();
    EXPECT_FALSE(facade->isStart());
    EXPECT_TRUE(facade->isOpen());
    const qint64 waited = calls.elapsed();
    // The calls must return within a third of the open delay, 500 ms.
    EXPECT_LT(waited, OpenMs / 3) << "the main thread waited for the start";
    // Preamp index 1 is -20 dB, and the automatic step of -2 makes -22 dB.
    EXPECT_EQ(param.value("preamp").toDouble(), -22.0);
    EXPECT_EQ(param.value("osc").toObject().value("0").toDouble(), 7100000);

    ASSERT_TRUE(QTest::qWaitFor([&] { return worker->isFinished(); }, 20000));
    EXPECT_GE(startTime.elapsed(), OpenMs);
    ASSERT_TRUE(facade->isStart());
    QTest::qWait(250);
    const FakeFtdiState state = FakeBridge::state(Serial);
    // After the start the receiver holds the stored frequency and the -22 dB setting: attenuator
    // 44, no gain, and a stream factor of 10^(22/20) that undoes it.
    EXPECT_EQ(state.freqWord, QuillonCommandFrame::frequencyWord(7100000));
    EXPECT_EQ(state.attenuator, 44);
    EXPECT_EQ(state.gain, 0);
    EXPECT_NEAR(facade->driver()->streamFactor(), std::pow(10.0, 22.0 / 20), 1e-9);
    facade->stop();

    // A second start finds the bridge open and reads the EEPROM: the preamplifier's
    // tick in the main thread sends its frames meanwhile.
    fakeftdi_set(Serial, "open_ms", 0);
    fakeftdi_set(Serial, "eeprom_ms", OpenMs);
    worker.reset(QThread::create([this] { facade->start(8, 1); }));
    worker->start();
    QTest::qWait(200);
    calls.restart();
    facade->setParam(json(R"({"Quillon": {"preamp": 4}})"));
    QTest::qWait(250);
    // The tick must finish within its 250 ms wait plus a third of the EEPROM delay, and already
    // bring the gain to 12 for +6 dB.
    EXPECT_LT(calls.elapsed(), 250 + OpenMs / 3) << "the preamplifier's tick waited for the EEPROM";
    EXPECT_EQ(FakeBridge::state(Serial).gain, 12);
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker->isFinished(); }, 20000));
    EXPECT_TRUE(facade->isStart());
    facade->stop();
}

TEST_F(ControlTest, CalibrationFromTheBridge)
{
    // The stored preamp coefficients 1.5 and -0.5 net to 1 dB, so the +6 dB setting gives the
    // stream factor for 5 dB, 10^(-5/20) ≈ 0.562. The frequency word is the one for 10 MHz scaled
    // by the stored frequency coefficient 1.000001.
    storeRecord(1.5, 1.0, -0.5, 1.000001);
    facade->open();
    facade->start(0, 1);
    facade->setParam(json(R"({"Quillon": {"preamp": 4}})"));
    EXPECT_NEAR(facade->driver()->streamFactor(), std::pow(10.0, -5.0 / 20), 1e-9);
    EXPECT_NEAR(facade->driver()->streamFactor(), 0.562, 1e-3);
    facade->setFreq(10000000);
    EXPECT_EQ(FakeBridge::state(Serial).freqWord, QuillonCommandFrame::frequencyWord(10000000 * 1.000001));
    facade->stop();
}

TEST_F(ControlTest, BadRecordsLeaveTheDefaults)
{
    LogCatcher log;
    struct Case {
        const char* name;
        double values[4];
        bool goodCrc;
    } cases[] = {
        {"wrong CRC", {3, 1.1, 2, 1.2}, false},
        {"not a number", {NAN, 1, 0, 1}, true},
    };
    for (const Case& c : cases) {
        log.clear();
        storeRecord(c.values[0], c.values[1], c.values[2], c.values[3], c.goodCrc);
        QuillonControl fresh(record.get());
        fresh.setDsp(engine);
        fresh.open();
        fresh.start(0, 1);
        EXPECT_EQ(log.count(": Incorrect CRC"), 1) << c.name;
        EXPECT_EQ(fresh.calibration()->userFreqCoeff(), 1.0);
        EXPECT_EQ(fresh.calibration()->adminPreampCoeff(), 0.0);
        EXPECT_EQ(fresh.calibration()->streamPreampCoeff(), 0.0);
        fresh.stop();
    }
}

TEST_F(ControlTest, NeutralRecordChangesNothing)
{
    // Reading a record equal to the defaults must not emit the change signals.
    storeRecord(0, 1, 0, 1);
    facade->open();
    QSignalSpy stream(facade->calibration(), &CalibrationControl::streamPreampCoeffChanged);
    QSignalSpy freq(facade->calibration(), &CalibrationControl::userFreqChanged);
    facade->setReadCalibrations();
    EXPECT_EQ(stream.count(), 0);
    EXPECT_EQ(freq.count(), 0);
}

TEST_F(ControlTest, WriteCalibrationsStoresTheRecord)
{
    facade->open();
    facade->setUserPreampCoeff(2.5);
    facade->setAdminFreqCoeff(0.99);
    facade->setWriteCalibrations();
    // A second facade on the same device reads back the values the first one wrote.
    QuillonControl reader(record.get());
    reader.setDsp(engine);
    reader.open();
    reader.setReadCalibrations();
    EXPECT_EQ(reader.calibration()->userPreampCoeff(), 2.5);
    EXPECT_EQ(reader.calibration()->adminFreqCoeff(), 0.99);
}

TEST_F(ControlTest, SilenceReachesTheHostOnce)
{
    facade->open();
    QSignalSpy stopped(facade.get(), &SdrDriverAbstract::stoped);
    facade->start(1, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.blocks > 3; }, 3000));
    // Unplugging mid-stream must make the facade emit stoped exactly once, still once after a
    // further 300 ms.
    fakeftdi_set(Serial, "unplug", 1);
    EXPECT_TRUE(stopped.wait(5000));
    QTest::qWait(300);
    EXPECT_EQ(stopped.count(), 1);
    facade->stop();
}

} // namespace
