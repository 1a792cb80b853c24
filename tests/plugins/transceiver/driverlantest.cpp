#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

#include "fakeengine.h"
#include "qwait.h"
#include "sdrdeviceinfo.h"
#include "status.h"
#include "stream.h"
#include "transceivercontrol.h"
#include "transceiverdriver.h"
#include "trxsimulator.h"
#include "warnings.h"

using namespace std::chrono_literals;

namespace {

using P = ModelProfile::Protocol;
const QString model = QString::fromLatin1(ModelProfile::model);

// Builds the record that a search would give for one device. The driver's own copy gets its rate
// and preamp lists from the profile, even though this record passes empty ones.
SdrDeviceInfo record(const QString& address = "10.77.0.2", quint16 port = ModelProfile::controlPort)
{
    return SdrDeviceInfo(model, SdrDeviceInfoAbstract::Transceiver, "KRV00000000001", QHostAddress(address), port, 2,
                         {}, {});
}

// setParam reads only the member named after the model, so every parameter object a test sends
// goes through here.
QJsonObject wrap(const QJsonObject& inner)
{
    return {{model, inner}};
}

} // namespace

TEST(DriverUnit, OpenNeedsAnEngineAndStartNeedsAnOpenDriver)
{
    const SdrDeviceInfo info = record();
    TransceiverDriver driver(info);
    Warnings warnings;
    // Without setDsp the open fails, and it warns with both the reason and the driver's
    // class-qualified open().
    EXPECT_FALSE(driver.open());
    EXPECT_TRUE(warnings.contains("Error open driver without DSP"));
    EXPECT_TRUE(warnings.contains(QString("%1::open()").arg(ModelProfile::driverClass)));
    EXPECT_EQ(driver.control(), nullptr);
    warnings.lines.clear();
    // A start on a driver that never opened must do nothing, and it must not even warn.
    driver.start(0, 1);
    EXPECT_FALSE(driver.isStart());
    EXPECT_TRUE(warnings.lines.isEmpty());
}

TEST(DriverUnit, OwnRecordAndParametersOfANewDriver)
{
    const SdrDeviceInfo info = record("10.77.0.3", 50011);
    TransceiverDriver driver(info);
    SdrDeviceInfoAbstract* own = driver.info();
    // The driver keeps its own copy of the record and parents it to itself, so the caller's record
    // can go away.
    ASSERT_NE(own, &info);
    EXPECT_EQ(own->parent(), &driver);
    EXPECT_EQ(own->model(), model);
    EXPECT_EQ(own->address(), QHostAddress("10.77.0.3"));
    EXPECT_EQ(own->port(), 50011);
    EXPECT_EQ(own->rxCount(), 2);
    EXPECT_EQ(own->sampleRates().size(), 4);
    EXPECT_EQ(own->sampleRates().at(3), ModelProfile::sampleRates[3]);
    EXPECT_EQ(own->preampList(), (QVector<int> {-20, -10, 0, 10}));

    const QJsonObject expected {{"preamp", 0}, {"osc", QJsonObject {{"0", 0}, {"1", 0}}}, {"lpf", true},
                                {"pll", false}, {"extCtrl_rx", 0}, {"extCtrl_tx", 0}};
    EXPECT_EQ(driver.param(), expected);

    Warnings warnings;
    // A top-level key other than the model name is refused as a whole, with the format warning.
    driver.setParam(QJsonObject {{"Other", QJsonObject {{"preamp", 1}}}});
    EXPECT_TRUE(warnings.contains("Get jsonObject is error format"));
    // An out-of-range extCtrl_rx of 260 comes back as 4 (260 − 256). The unknown key front_end
    // does not stop the other keys from being applied.
    driver.setParam(wrap({{"extCtrl_rx", 260}, {"extCtrl_tx", 7}, {"pll", true}, {"front_end", 3}}));
    EXPECT_EQ(driver.param().value("extCtrl_rx").toInt(), 4);
    EXPECT_EQ(driver.param().value("extCtrl_tx").toInt(), 7);
    EXPECT_TRUE(driver.param().value("pll").toBool());
    // Index 2 is past the two transmitters, so it is refused.
    EXPECT_FALSE(driver.setTx(2, true, 7000000));
}

class DriverLan : public ::testing::Test
{
protected:
    // The simulator serves both addresses on the control port, so a second driver can find a real
    // peer at 10.77.0.3. The driver is built only after the simulator is ready, and it gets the
    // engine before any test opens it.
    void SetUp() override
    {
        sim = std::make_unique<TrxSimulator>(QStringList {
            QString("%1@10.77.0.2:%2").arg(ModelProfile::model).arg(ModelProfile::controlPort),
            QString("%1@10.77.0.3:%2").arg(ModelProfile::model).arg(ModelProfile::controlPort)});
        ASSERT_TRUE(sim->isReady()) << sim->error().toStdString();
        driver = std::make_unique<TransceiverDriver>(info);
        driver->setDsp(engine);
    }

    void TearDown() override
    {
        // The driver is released before the simulator, so that its stop and close still reach a
        // live peer.
        driver.reset();
        sim.reset();
    }

    // Unwraps the "state" member of the simulator's report for one device.
    QJsonObject state(int device = 0) { return sim->state(device).value("state").toObject(); }

    // Waits 60 ms for commands in flight, then decodes each received datagram's command code from
    // bytes 2 and 3, in little-endian order.
    QVector<int> receivedCodes(int device = 0)
    {
        qwait(60ms);
        QVector<int> out;
        for (const auto& d : sim->received(-1, device))
            out.append(quint8(d.data[2]) | quint8(d.data[3]) << 8);
        return out;
    }

    const SdrDeviceInfo info = record();
    FakeEngine engine;
    std::unique_ptr<TrxSimulator> sim;
    std::unique_ptr<TransceiverDriver> driver;
};

TEST_F(DriverLan, StartTunesWithinTheBandOfTheRateAndSettingsSurviveARestart)
{
    ASSERT_TRUE(driver->open());
    // Rate id 7 is past the four-entry list, so the driver falls back to id 0. The engine then
    // gets receiver −1 and the same rate for receive and transmit.
    driver->start(7, 1); // outside the list: rate id 0
    ASSERT_TRUE(driver->isStart());
    EXPECT_EQ(engine.srcReceiver, -1);
    EXPECT_EQ(engine.srcRate, ModelProfile::sampleRates[0]);
    EXPECT_EQ(engine.txRate, ModelProfile::sampleRates[0]);
    qwait(60ms);
    EXPECT_EQ(state().value("lpf").toInt(), 1) << "the device's band filter matches what the driver reports";
    EXPECT_EQ(state().value("preamp").toInt(), 0);

    driver->stop();
    driver->start(3, 1);
    ASSERT_TRUE(driver->isStart());
    // With rate id 3, the oscillator is kept at least half the sample rate above zero, and half
    // the rate below 800 MHz. So 10 kHz rises to half, and 900 MHz falls to 800 MHz − half.
    const double half = ModelProfile::sampleRates[3] / 2.0;
    driver->setParam(wrap({{"osc", QJsonObject {{"0", 10000.0}, {"1", 900000000.0}}}}));
    EXPECT_EQ(driver->param().value("osc").toObject().value("0").toDouble(), half);
    EXPECT_EQ(driver->param().value("osc").toObject().value("1").toDouble(), 800000000.0 - half);
    qwait(60ms);
    // The device reports its receive frequency at ten times the driver's value, as the 7.1 MHz to
    // 71 MHz check further down also shows.
    EXPECT_EQ(state().value("rx_freq").toArray().at(0).toDouble(), half * 10);

    // A preamp of 9 is clamped to index 3, the last of the four preamp entries.
    driver->setParam(wrap({{"preamp", 9}, {"lpf", false}, {"osc", QJsonObject {{"0", 7100000.0}}}}));
    EXPECT_EQ(driver->param().value("preamp").toInt(), 3);
    driver->stop();
    // The device log is cleared before the restart, so the checks below see only what the new
    // start sent: the kept preamp, lpf and frequency.
    sim->clear();
    driver->start(0, 1);
    qwait(60ms);
    const QJsonObject st = state();
    EXPECT_EQ(st.value("preamp").toInt(), 3);
    EXPECT_EQ(st.value("lpf").toInt(), 0);
    EXPECT_EQ(st.value("rx_freq").toArray().at(0).toDouble(), 71000000.0);
}

TEST_F(DriverLan, RepeatedValuesSendNothing)
{
    ASSERT_TRUE(driver->open());
    driver->start(0, 1);
    driver->setParam(wrap({{"osc", QJsonObject {{"0", 7100000.0}}}, {"preamp", 2}}));
    qwait(60ms);
    sim->clear();
    Warnings warnings;
    // These two calls repeat values that are already set, so the only traffic is the
    // external-control pair, which each call sends, 2 × 2 = 4.
    driver->setParam(wrap({{"osc", QJsonObject {{"0", 7100000.0}}}}));
    driver->setParam(wrap({{"preamp", 2}, {"lpf", true}}));
    const QVector<int> sent = receivedCodes();
    EXPECT_FALSE(sent.contains(P::setRxFrequency));
    EXPECT_FALSE(sent.contains(P::setPreamp));
    EXPECT_FALSE(sent.contains(P::setLpf));
    EXPECT_EQ(sent.count(P::setExtCtrl), 4)
        << "every parameter object sends both external-control outputs";
    EXPECT_TRUE(warnings.contains("already set for receiver"));
}

// A member that is no object is refused with the warning; an empty one still sends
// both external-control outputs, as every parameter object does.
TEST_F(DriverLan, ParameterObjectsOfOtherShapes)
{
    ASSERT_TRUE(driver->open());
    driver->start(0, 1);
    const struct {
        const char* name;
        QJsonObject param;
        bool refused;
    } cases[] = {
        {"a number", QJsonObject {{model, 5}}, true},
        {"a text", QJsonObject {{model, "preamp"}}, true},
        {"an array", QJsonObject {{model, QJsonArray {1}}}, true},
        {"null", QJsonObject {{model, QJsonValue::Null}}, true},
        {"an empty object", wrap({}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qwait(60ms);
        sim->clear();
        Warnings warnings;
        driver->setParam(c.param);
        EXPECT_EQ(warnings.contains("Get jsonObject is error format"), c.refused);
        qwait(60ms);
        EXPECT_EQ(sim->received(P::setExtCtrl).isEmpty(), c.refused);
    }
}

// The driver switches the monitor on after every start, also after the first client's.
TEST_F(DriverLan, TheTransmitMonitorIsOnAfterEveryStart)
{
    ASSERT_TRUE(driver->open());
    // Three rounds show that the monitor is switched on again after each start, not only after the
    // first one.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        driver->start(0, 1);
        ASSERT_TRUE(driver->isStart());
        // Sent without waiting: give a busy machine time to deliver them. The volume
        // stays at 255 from the round before, so both are waited for.
        for (int i = 0; i < 100 && (state().value("mon").toInt() != 1 || state().value("mon_volume").toInt() != 255); ++i)
            qwait(20ms);
        EXPECT_EQ(state().value("mon").toInt(), 1);
        EXPECT_EQ(state().value("mon_volume").toInt(), 255);
        driver->stop();
    }
}

TEST_F(DriverLan, TransmitToneDriveAndKeying)
{
    ASSERT_TRUE(driver->open());
    driver->start(0, 1);
    // setTx returns only after the device has answered, which is why the state is read here
    // without a wait.
    EXPECT_TRUE(driver->setTx(0, true, 7050000));
    EXPECT_EQ(state().value("trx").toInt(), 1);
    EXPECT_EQ(state().value("tx_freq").toDouble(), 70500000.0);
    // A drive of 0.5 reaches the device as 127.
    driver->setDrive(0, 0.5f);
    qwait(60ms);
    EXPECT_EQ(state().value("drive").toInt(), 127);
    // Transmitter 0 is still keyed, so a tone on transmitter 1 is refused.
    EXPECT_FALSE(driver->setTxTone(1, true, 7050000)) << "the other transmitter is busy";
    EXPECT_TRUE(driver->setTx(0, false, 7050000));
    EXPECT_TRUE(driver->setTxTone(0, true, 7060000));
    EXPECT_EQ(state().value("tone").toInt(), 1);
    EXPECT_TRUE(driver->setTxTone(0, false, 7060000));

    sim->clear();
    driver->setCwKeyer(true);
    driver->setCwDashDot(true, false);
    driver->setCwDashDot(false, true);
    driver->setCwKeyer(false);
    QVector<quint32> keys;
    qwait(60ms);
    // The keyer state sits in byte 18 of each setKeyer command. The four calls above give the
    // codes 8, 1, 2 and 0, in that order.
    for (const auto& d : sim->received(P::setKeyer))
        keys.append(quint32(quint8(d.data[18])));
    EXPECT_EQ(keys, (QVector<quint32> {8, 1, 2, 0}));

    SdrDriverAbstract::CwParam cw;
    cw.breakIn = true;
    cw.wpm = 25;
    // Only breakIn and wpm are set. The rest of the array below shows what the driver sends for
    // the fields left at their defaults.
    driver->setCwParam(cw);
    qwait(60ms);
    EXPECT_EQ(state().value("cw").toArray(), (QJsonArray {1, 1, 0, 1, 10, 25, 700, 7, 60}));
}

TEST_F(DriverLan, TelemetryFollowsTheOpenControl)
{
    ASSERT_TRUE(driver->open());
    QSignalSpy power(driver.get(), &SdrDriverAbstract::txPowerChanged);
    QSignalSpy volts(driver.get(), &SdrDriverAbstract::sdrSupplyVoltage);
    TransceiverControl* first = driver->control();
    // The control's sPower and sUpit are relayed as txPowerChanged and sdrSupplyVoltage.
    emit first->sPower(5.5);
    emit first->sUpit(13.8);
    ASSERT_EQ(power.size(), 1);
    EXPECT_FLOAT_EQ(power.at(0).at(0).toFloat(), 5.5f);
    EXPECT_FLOAT_EQ(volts.at(0).at(0).toFloat(), 13.8f);

    driver->close();
    // After close, the old control's signals must no longer reach the driver.
    emit first->sPower(6.0);
    EXPECT_EQ(power.size(), 1) << "a closed driver relays nothing";
    ASSERT_TRUE(driver->open());
    // Each open builds a new control, and the driver relays only the current one.
    ASSERT_NE(driver->control(), first);
    emit driver->control()->sPower(7.0);
    EXPECT_EQ(power.size(), 2);
}

TEST_F(DriverLan, ASilentDeviceReportsItselfStopped)
{
    // The simulator answers commands but sends no samples: the stream's watchdog ends it,
    // and the host must hear of it, or its client would listen to silence for ever.
    ASSERT_TRUE(driver->open());
    QSignalSpy stopped(driver.get(), &SdrDriverAbstract::stoped);
    driver->start(0, 1);
    ASSERT_TRUE(driver->isStart());
    Stream* stream = driver->control()->stream();
    // Waits up to 500 × 20 ms = 10 s for the watchdog to finish the stream.
    for (int i = 0; i < 500 && !stream->isFinished(); ++i)
        qwait(20ms);
    ASSERT_TRUE(stream->isFinished());
    for (int i = 0; i < 100 && stopped.isEmpty(); ++i)
        qwait(20ms); // the watchdog's report crosses to this thread queued
    EXPECT_EQ(stopped.size(), 1);
    // The driver still counts as started until the host stops it, and that stop closes the engine.
    driver->stop();
    EXPECT_FALSE(driver->isStart());
    EXPECT_FALSE(engine.isOpen());
}

TEST_F(DriverLan, StopOfANotStreamingDriverWarnsAndAStopDuringStartIsObeyed)
{
    ASSERT_TRUE(driver->open());
    Warnings warnings;
    // Stopping a driver that is open but not streaming is refused with status code 3.
    driver->stop();
    EXPECT_TRUE(warnings.contains("Error status driver. Code: 3"));
    EXPECT_FALSE(driver->isStart());

    // The stop is delivered by the first nested event loop of the start, while it
    // waits for the device.
    QTimer::singleShot(0, [&] { driver->stop(); });
    driver->start(0, 1);
    // The start gives up once the stop has arrived. The engine is closed and, after a short wait,
    // the device is not streaming either.
    EXPECT_FALSE(driver->isStart());
    EXPECT_FALSE(engine.isOpen());
    qwait(100ms);
    EXPECT_FALSE(state().value("streaming").toBool());
    // The stop left nothing behind that would block a later start.
    driver->start(0, 1);
    EXPECT_TRUE(driver->isStart());
}

TEST_F(DriverLan, ASecondDeviceOnTheSamePortIsNamedWhenItCannotOpen)
{
    ASSERT_TRUE(driver->open());
    const SdrDeviceInfo other(model, SdrDeviceInfoAbstract::Transceiver, "KRV00000000002", QHostAddress("10.77.0.3"),
                              ModelProfile::controlPort, 2, {}, {});
    // This driver shares the engine and control port with the open one, but it targets the second
    // device.
    TransceiverDriver second(other);
    second.setDsp(engine);
    Warnings warnings;
    EXPECT_FALSE(second.open());
    EXPECT_FALSE(second.isOpen());
    // The failure code −998 comes with the serial number and port of the device that could not
    // open.
    EXPECT_TRUE(warnings.contains("Error open driver. Error code: -998"));
    EXPECT_TRUE(warnings.contains("KRV00000000002")) << warnings.lines.join('\n').toStdString();
    EXPECT_TRUE(warnings.contains(QString::number(ModelProfile::controlPort)));
}
