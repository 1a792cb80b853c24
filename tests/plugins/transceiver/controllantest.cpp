/*
 * Drives a TransceiverControl against a TrxSimulator over UDP and checks, datagram by datagram,
 * what reaches the device. It covers the order of commands on start, silence for unchanged values,
 * the busy rules that allow one transmit path at a time, repeats of lost switch-offs, and settings
 * stored before the link opens. Each test opens the link, clears the simulator's log, acts, waits
 * for the requests to land, and then compares command codes or the simulator's reported state.
 * Expected command lists branch on the compile-time revisionB switch. The fixture builds the
 * simulator before the control and tears down the control first.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "fakeengine.h"
#include "qwait.h"
#include "status.h"
#include "stream.h"
#include "transceivercontrol.h"
#include "trxsimulator.h"
#include "updater.h"
#include "warnings.h"

using namespace std::chrono_literals;

namespace {

// The control's compile-time revision; the tests branch on it with if constexpr.
constexpr bool revisionB = TransceiverControl::revisionB;
using P = ModelProfile::Protocol;
// The same address the simulator is told to serve in SetUp.
const QHostAddress deviceAddress("10.77.0.2");

// Reads each datagram's command as a little-endian 16-bit value from bytes 2 and 3. For example,
// bytes 0x12 and 0x00 give 18. The quint8 casts keep bytes above 0x7F from sign-extending.
QVector<int> codes(const QVector<TrxSimulator::Datagram>& datagrams)
{
    QVector<int> out;
    for (const auto& d : datagrams)
        out.append(quint8(d.data[2]) | quint8(d.data[3]) << 8);
    return out;
}

// Reads four bytes from at as a little-endian 32-bit value, so bytes 01 00 00 00 give 1.
// switchOffs checks the size before it reads at offset 18.
quint32 u32At(const QByteArray& data, int at)
{
    return quint32(quint8(data[at])) | quint32(quint8(data[at + 1])) << 8 | quint32(quint8(data[at + 2])) << 16
        | quint32(quint8(data[at + 3])) << 24;
}

} // namespace

class ControlLan : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The simulator is given one device as model@address:port and must be ready before the
        // control exists. A fatal assert here skips the test body.
        sim = std::make_unique<TrxSimulator>(
            QStringList {QString("%1@10.77.0.2:%2").arg(ModelProfile::model).arg(ModelProfile::controlPort)});
        ASSERT_TRUE(sim->isReady()) << sim->error().toStdString();
        // The control reports stream opens and closes to the fake engine, whose counters the start
        // test reads.
        control = std::make_unique<TransceiverControl>(&engine);
    }

    void TearDown() override
    {
        // The control goes first, before the simulator it talks to.
        control.reset();
        sim.reset();
    }

    // Clearing after the open keeps whatever the open itself sent out of each test's expectations.
    void openClean()
    {
        ASSERT_EQ(control->open(deviceAddress, ModelProfile::controlPort), Ok);
        sim->clear();
    }

    // The device state block from the simulator's current snapshot.
    QJsonObject state() { return sim->state().value("state").toObject(); }

    // Requests sent without waiting reach the device a moment later. On a busy machine
    // the link sends a request again when its answer is late; the copy is the same
    // datagram and counts once.
    QVector<int> receivedCodes(int settleMs = 60)
    {
        qwait(std::chrono::milliseconds(settleMs));
        QVector<TrxSimulator::Datagram> requests;
        for (const TrxSimulator::Datagram& d : sim->received()) {
            // A datagram identical byte for byte to one already kept is dropped. Two deliberate
            // identical requests would also count once.
            const bool resent = std::any_of(requests.cbegin(), requests.cend(),
                                            [&d](const TrxSimulator::Datagram& r) { return r.data == d.data; });
            if (!resent)
                requests.append(d);
        }
        return codes(requests);
    }

    // The two switches of a transmitter, with the device command and the simulator's
    // field that each sets.
    struct SwitchMode {
        const char* name;
        int code;
        const char* field;
        std::function<int(uint, bool)> set;
        std::function<bool(uint)> isOn;
    };
    // Both modes share one transmit path, so the tests loop over them with the same expectations.
    // set returns the control's status code, and isOn reads the control's own view rather than the
    // device's.
    std::vector<SwitchMode> switchModes()
    {
        return {
            {"transmit", P::setTrxMode, "trx", [this](uint tx, bool on) { return control->setTrxMode(tx, on); },
             [this](uint tx) { return control->trxMode(tx); }},
            {"tone", P::setToneMode, "tone", [this](uint tx, bool on) { return control->setTrxToneMode(tx, on); },
             [this](uint tx) { return control->trxToneMode(tx); }},
        };
    }

    // Arrival times of the switch-offs of `code` at the device, one per sending: the
    // link sends a request up to six times within a fraction of a second, so copies
    // closer than half a second count once.
    QVector<double> switchOffs(int code)
    {
        QVector<double> sendings;
        double last = -1.0;
        for (const TrxSimulator::Datagram& d : sim->received(code)) {
            // Only switch-offs count: datagrams of at least 22 bytes whose value at offset 18 is
            // 0. Times 0.1, 0.3 and 1.2 give sendings at 0.1 and 1.2. The gap is measured from the
            // previous copy, so copies that keep arriving under half a second apart stay one
            // sending.
            if (d.data.size() < 22 || u32At(d.data, 18) != 0)
                continue;
            if (sendings.isEmpty() || d.time - last > 0.5)
                sendings.append(d.time);
            last = d.time;
        }
        return sendings;
    }

    // Waits up to `ms` for the simulator's `field` to read `value`; what it reads last.
    int awaitField(const char* field, int value, int ms)
    {
        // Reads at once and then every 20 ms until the value matches or ms runs out. It returns
        // the last reading, so a failed comparison shows what the device actually holds.
        QElapsedTimer clock;
        clock.start();
        int now = state().value(field).toInt();
        while (now != value && clock.elapsed() < ms) {
            qwait(20ms);
            now = state().value(field).toInt();
        }
        return now;
    }

    // Seconds since the epoch, the scale on which datagram arrival times are compared with it.
    static double wallClock() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

    FakeEngine engine;
    std::unique_ptr<TrxSimulator> sim;
    std::unique_ptr<TransceiverControl> control;
};

TEST_F(ControlLan, StartReplaysTheSettingAndStopEndsTheStream)
{
    openClean();
    control->setPreamp(1);
    control->setRxFrequency(1, 7100000);
    control->setRxLpf(true);
    // The wait lets any request from these setters arrive before the clear, so only what start
    // sends is compared.
    qwait(60ms);
    sim->clear();

    ASSERT_EQ(control->start(), Ok);
    EXPECT_TRUE(control->isStart());
    EXPECT_EQ(engine.opens, 1);
    QVector<int> expected;
    // On revision B, start also sets both antenna switch directions and does not read the root
    // calibrations. The other revision reads them before anything else.
    if constexpr (revisionB) {
        expected = QVector<int> {P::setExternalReference, P::startStream, P::setPreamp, P::setRxFrequency,
                                 P::setRxFrequency, P::setLpf, RevisionB::setAntSwitchInput,
                                 RevisionB::setAntSwitchOutput, P::setCwParam, P::setMonEnable, P::setMonVolume};
    } else {
        expected = QVector<int> {P::readRootCalibrations, P::setExternalReference, P::startStream, P::setPreamp,
                                 P::setRxFrequency, P::setRxFrequency, P::setLpf, P::setCwParam, P::setMonEnable,
                                 P::setMonVolume};
    }
    EXPECT_EQ(receivedCodes(), expected);
    const QJsonObject st = state();
    EXPECT_TRUE(st.value("streaming").toBool());
    EXPECT_EQ(st.value("preamp").toInt(), 1);
    // The frequency 7100000 reads back as 71000000 in the simulator's state, ten times the value
    // set.
    EXPECT_EQ(st.value("rx_freq").toArray().at(1).toDouble(), 71000000.0);
    EXPECT_EQ(st.value("lpf").toInt(), 1);
    if constexpr (revisionB)
        EXPECT_EQ(st.value("mon").toInt(), 0) << "the monitor is switched off on this revision";
    EXPECT_NE(control->levelCorrection(), 0.0) << "the device's calibration is used";
    // A firmware update is refused while streaming and starts no updater.
    EXPECT_EQ(control->firmwareUpdate(), BusyStreaming);
    EXPECT_FALSE(control->updater()->isRunning());

    EXPECT_EQ(control->stop(), Ok);
    EXPECT_FALSE(control->isStart());
    EXPECT_FALSE(state().value("streaming").toBool());
    EXPECT_EQ(engine.closes, 1);
    // A second stop is reported as NotStarted.
    EXPECT_EQ(control->stop(), NotStarted);

    // A restart through a new rate.
    ASSERT_EQ(control->start(), Ok);
    // Changing the rate while streaming leaves the stream running at rate id 2.
    EXPECT_EQ(control->setSampleRate(2), Ok);
    EXPECT_TRUE(control->isStart());
    EXPECT_EQ(state().value("rate").toInt(), 2);
    EXPECT_EQ(control->setReceivers(2), Ok);
    EXPECT_EQ(state().value("receivers").toInt(), 2);
}

TEST_F(ControlLan, UnchangedValuesSendNothing)
{
    openClean();
    // The first three values equal a fresh control's defaults, 1800000, preamp 2 and monitor
    // volume 0.5, so nothing is sent.
    EXPECT_EQ(control->setRxFrequency(0, 1800000), Ok);
    EXPECT_EQ(control->setPreamp(2), Ok);
    EXPECT_EQ(control->setMonVolume(0, 0.5), Ok);
    EXPECT_EQ(control->setRxLpf(false), Ok);
    EXPECT_TRUE(receivedCodes().isEmpty());
}

TEST_F(ControlLan, TransmitAndToneSwitchingWithTheBusyRules)
{
    openClean();
    // While receiving, transmit frequency and drive are only stored. They go out together with the
    // switch-on.
    EXPECT_EQ(control->setTxFrequency(0, 7000000), Ok);
    EXPECT_EQ(control->setDrive(0, 0.3), Ok);
    EXPECT_TRUE(receivedCodes().isEmpty()) << "stored while receiving";

    sim->clear();
    ASSERT_EQ(control->setTrxMode(0, true), Ok);
    QVector<int> on = receivedCodes();
    ASSERT_FALSE(on.isEmpty());
    // The switch command comes first, and the stored frequency and drive go out with it.
    EXPECT_EQ(on.first(), P::setTrxMode);
    EXPECT_TRUE(on.contains(P::setTxFrequency));
    EXPECT_TRUE(on.contains(P::setDrive));
    EXPECT_EQ(state().value("tx_freq").toDouble(), 70000000.0);
    EXPECT_EQ(state().value("trx").toInt(), 1);

    // One transmit path at a time: transmitter 1 and tone mode are busy while transmitter 0
    // transmits, and the refused switch leaves transmitter 1 off.
    EXPECT_EQ(control->setTrxMode(1, true), TxBusy);
    EXPECT_FALSE(control->trxMode(1));
    EXPECT_EQ(control->setTrxToneMode(0, true), TxBusy);

    sim->clear();
    ASSERT_EQ(control->setTrxMode(0, false), Ok);
    const QVector<int> off = receivedCodes();
    // Switching off restores receiving: both receiver frequencies and the LPF are sent again.
    EXPECT_EQ(off, (QVector<int> {P::setTrxMode, P::setRxFrequency, P::setRxFrequency, P::setLpf}));
    EXPECT_EQ(state().value("trx").toInt(), 0);

    sim->clear();
    ASSERT_EQ(control->setTrxToneMode(0, true), Ok);
    // Tone mode sends the frequency, then the switch, then the drive. Unlike transmit mode, a
    // later drive change goes out at once.
    EXPECT_EQ(receivedCodes(), (QVector<int> {P::setTxFrequency, P::setToneMode, P::setDrive}));
    EXPECT_EQ(state().value("tone").toInt(), 1);
    EXPECT_EQ(control->setTrxMode(0, true), TxBusy);
    sim->clear();
    EXPECT_EQ(control->setDrive(0, 0.5), Ok);
    EXPECT_EQ(receivedCodes(), (QVector<int> {P::setDrive})) << "drive goes out in tone mode";
    ASSERT_EQ(control->setTrxToneMode(0, false), Ok);
    EXPECT_EQ(state().value("tone").toInt(), 0);
}

TEST_F(ControlLan, AFailedSwitchOffKeepsTransmittingAndIsSentAgain)
{
    openClean();
    ASSERT_EQ(control->setTrxMode(0, true), Ok);
    // With drop the device still switches and only its answers go missing, so the control cannot
    // tell and keeps the mode on.
    sim->fault("drop", {P::setTrxMode});
    EXPECT_EQ(control->setTrxMode(0, false), NoAnswer);
    EXPECT_TRUE(control->trxMode(0)) << "the device may still transmit";
    EXPECT_EQ(control->setTrxMode(1, true), TxBusy);

    // Clearing the simulator also lifts the fault, so the retry gets an answer.
    sim->clear();
    ASSERT_EQ(control->setTrxMode(0, false), Ok) << "the retry sends the switch again";
    EXPECT_FALSE(control->trxMode(0));
    EXPECT_EQ(state().value("trx").toInt(), 0);
}

// The device obeyed a switch-on whose every answer was lost: the switch-off must still
// reach it, and until one does the transmit path counts as busy.
TEST_F(ControlLan, ASwitchOnWithLostAnswersIsStillSwitchedOff)
{
    openClean();
    for (const SwitchMode& m : switchModes()) {
        SCOPED_TRACE(m.name);
        sim->clear();
        sim->fault("drop", {m.code});
        EXPECT_EQ(m.set(0, true), NoAnswer);
        EXPECT_EQ(state().value(m.field).toInt(), 1) << "the device switched all the same";
        EXPECT_EQ(control->setTrxMode(1, true), TxBusy) << "the device may be transmitting";
        sim->clear();
        EXPECT_EQ(m.set(0, false), Ok);
        EXPECT_EQ(state().value(m.field).toInt(), 0) << "the switch-off reached the device";

        // A switch-on retried after a lost answer goes out again.
        sim->fault("drop", {m.code});
        EXPECT_EQ(m.set(0, true), NoAnswer);
        sim->clear();
        EXPECT_EQ(m.set(0, true), Ok);
        EXPECT_FALSE(sim->received(m.code).isEmpty());
        EXPECT_EQ(m.set(0, false), Ok);
        EXPECT_EQ(state().value(m.field).toInt(), 0);
    }
}

// The link lost a switch-off, and the device kept transmitting: the control sends the
// switch-off again once a second, with one warning, until an answer confirms it.
TEST_F(ControlLan, ALostSwitchOffIsRepeatedUntilTheDeviceConfirmsIt)
{
    openClean();
    for (const SwitchMode& m : switchModes()) {
        SCOPED_TRACE(m.name);
        sim->clear();
        ASSERT_EQ(m.set(0, true), Ok);
        // Created inside the loop, so the single switch-off warning is counted for this mode
        // alone.
        Warnings warnings;
        sim->fault("lose", {m.code}); // the requests and their repeats never arrive
        EXPECT_EQ(m.set(0, false), NoAnswer);
        EXPECT_EQ(state().value(m.field).toInt(), 1) << "the device missed the switch-off";
        EXPECT_EQ(control->setTrxMode(1, true), TxBusy) << "the device may be transmitting";
        // About 2.2 s of lost link. With one repeat a second, 2 to 4 sendings allow for the first
        // attempt and for timer slack.
        qwait(2200ms);
        const int lost = switchOffs(m.code).size();
        EXPECT_GE(lost, 2) << "the switch-off is sent again";
        EXPECT_LE(lost, 4) << "once a second, not more";

        sim->clear(); // the link works again
        const double back = wallClock();
        EXPECT_EQ(awaitField(m.field, 0, 3000), 0) << "a repeat reached the device";
        const QVector<double> repeats = switchOffs(m.code);
        ASSERT_FALSE(repeats.isEmpty());
        // Measured from the moment the link came back; 1.6 s allows one repeat period plus slack.
        EXPECT_LT(repeats.first() - back, 1.6) << "within a second of the link's return";
        qwait(2200ms);
        // Counts over the whole log since the clear, so exactly one sending means the confirmed
        // repeat was the last.
        EXPECT_EQ(switchOffs(m.code).size(), 1) << "nothing more once the device confirmed it";
        EXPECT_FALSE(m.isOn(0));
        EXPECT_EQ(warnings.count("switch-off"), 1) << warnings.lines.join('\n').toStdString();
        EXPECT_EQ(control->setTrxMode(1, true), Ok) << "the transmit path is free again";
        EXPECT_EQ(control->setTrxMode(1, false), Ok);
    }
}

// A repeat never switches off what the host has since switched on, not even one that is
// on its way when the switch-on comes; and closing the device ends the repeats.
TEST_F(ControlLan, RepeatsEndWhenTheHostSwitchesOnAgainOrCloses)
{
    openClean();
    for (const SwitchMode& m : switchModes()) {
        SCOPED_TRACE(m.name);
        sim->clear();
        ASSERT_EQ(m.set(0, true), Ok);
        sim->fault("drop", {m.code}); // the device obeys; its answers are lost
        EXPECT_EQ(m.set(0, false), NoAnswer);
        // Switched on again while a repeat's copies are still going out.
        const int sent = sim->received(m.code).size();
        QElapsedTimer clock;
        clock.start();
        while (sim->received(m.code).size() == sent && clock.elapsed() < 2000)
            qwait(2ms); // the control's timer runs in this thread
        EXPECT_EQ(m.set(0, true), NoAnswer);
        qwait(1500ms);
        EXPECT_EQ(state().value(m.field).toInt(), 1) << "the device stays on";
        const QVector<TrxSimulator::Datagram> requests = sim->received(m.code);
        ASSERT_FALSE(requests.isEmpty());
        // The last request to arrive carries 1 at offset 18, a switch-on, so no switch-off
        // followed it.
        EXPECT_EQ(u32At(requests.last().data, 18), 1u) << "no switch-off after the switch-on";

        sim->clear();
        // Because that switch-on went unanswered, the next one is sent again rather than treated
        // as unchanged.
        EXPECT_EQ(m.set(0, true), Ok) << "the switch-on is still wanted and goes out again";
        EXPECT_EQ(m.set(0, false), Ok);
    }

    ASSERT_EQ(control->setTrxMode(0, true), Ok);
    // With lose the switch-off never arrives, so repeats would go on; the close must end them.
    sim->fault("lose", {P::setTrxMode});
    EXPECT_EQ(control->setTrxMode(0, false), NoAnswer);
    EXPECT_EQ(control->close(), Ok);
    ASSERT_EQ(control->open(deviceAddress, ModelProfile::controlPort), Ok);
    sim->clear();
    // Two repeat periods pass with the link working, so any leftover switch-off would show up as a
    // setTrxMode datagram.
    qwait(2200ms);
    EXPECT_TRUE(sim->received(P::setTrxMode).isEmpty()) << "a closed device is left alone";
}

// Values set before the link opens are kept and reach the device where they are replayed.
TEST_F(ControlLan, SettingsMadeBeforeOpenGoOutLater)
{
    // Each setting is accepted while the link is closed and goes out only when it is replayed.
    EXPECT_EQ(control->setRxFrequency(1, 7100000), Ok);
    EXPECT_EQ(control->setRxLpf(true), Ok);
    EXPECT_EQ(control->setPa(0, true), Ok);
    EXPECT_EQ(control->setMonEnable(0, true), Ok);
    EXPECT_EQ(control->setMonVolume(0, 0.8), Ok);
    openClean();
    ASSERT_EQ(control->start(), Ok);
    qwait(60ms);
    QJsonObject st = state();
    EXPECT_EQ(st.value("rx_freq").toArray().at(1).toDouble(), 71000000.0);
    EXPECT_EQ(st.value("lpf").toInt(), 1);
    if constexpr (!revisionB) {
        EXPECT_EQ(st.value("mon").toInt(), 1);
        // A volume of 0.8 shows as 204, which is 0.8 × 255.
        EXPECT_EQ(st.value("mon_volume").toInt(), 204);
    }
    ASSERT_EQ(control->setTrxMode(0, true), Ok);
    qwait(60ms);
    // The PA setting reaches the device with the switch-on, not with start.
    EXPECT_EQ(state().value("pa").toInt(), 1);
}

TEST_F(ControlLan, ExternalControlBytes)
{
    openClean();
    // The receive byte is set and the log cleared before the transmit byte. On the other revision,
    // 0x02 lands in the lowest byte and 0x05 in the third, giving 0x00050002.
    control->setRxExtCtrl(0, 0x02);
    sim->clear();
    EXPECT_EQ(control->setTxExtCtrl(0, 0x05), Ok);
    qwait(60ms);
    if constexpr (revisionB)
        EXPECT_EQ(state().value("ext_ctrl").toString(), QString("02").repeated(13) + QString("05").repeated(13));
    else
        EXPECT_EQ(state().value("ext_ctrl").toInt(), 0x00050002);
}

TEST_F(ControlLan, InformationText)
{
    openClean();
    const QString info = control->getSdrInfo();
    const QString family = QString::fromLatin1(ModelProfile::familyText);
    EXPECT_TRUE(info.startsWith(QString("%1%2.%3/1/0/1/").arg(family).arg(ModelProfile::firmwareMajor).arg(ModelProfile::firmwareMinor)))
        << info.toStdString();
    EXPECT_TRUE(info.endsWith("\tVCXO status - OK\n")) << info.toStdString();
    EXPECT_EQ(info.count('\n'), 8);

    // With an unknown family code and clear status bits, the text drops to one line that starts
    // with Unknown, ends in a space and has its last field at 0.
    sim->set("family", 3);
    sim->set("status_bits", 0);
    EXPECT_EQ(control->getSdrInfo(), QString("Unknown/%1.%2/1/0/0/ ").arg(ModelProfile::firmwareMajor).arg(ModelProfile::firmwareMinor));
}

TEST_F(ControlLan, AStopWhileStartWaitsLeavesTheDeviceStopped)
{
    openClean();
    // A stop arrives in the first nested event loop of the waiting start, as a
    // client's stop does in its worker thread.
    QTimer::singleShot(0, [&] { control->stop(); });
    // The stop undoes the open that start is waiting on, so start reports OpenLost, and both the
    // device and the engine must end up stopped.
    EXPECT_EQ(control->start(), OpenLost);
    qwait(100ms);
    EXPECT_FALSE(state().value("streaming").toBool());
    EXPECT_FALSE(engine.isOpen());

    sim->clear();
    ASSERT_EQ(control->start(), Ok) << "a later start works";
    EXPECT_TRUE(state().value("streaming").toBool());
}
