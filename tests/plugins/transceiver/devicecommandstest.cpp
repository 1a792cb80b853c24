// The command set against the simulator: every command's results, its bytes on the
// wire, argument checks, the calibration block and the information record.
#include <QJsonArray>
#include <QtEndian>

#include <cmath>
#include <functional>
#include <limits>

#include "trxfixture.h"

namespace {

// Requests here carry their payload from byte 18 on: a 26-byte frequency request holds its 8-byte
// value there, and the cw request is 18 + 36 bytes. So offset counts bytes into the payload, and
// this reads one little-endian 32-bit word of it.
quint32 payloadU32(const QByteArray& request, int offset = 0)
{
    return qFromLittleEndian<quint32>(request.constData() + 18 + offset);
}

// One row of the status table. The call runs against the shared device, and the two statuses are
// what it must return under each simulator fault.
struct Command {
    const char* name;
    // The code the simulator's faults are keyed on, which is not always the command's own.
    // checkToneMode is faulted through setToneMode, and setAntSwitch through its first request.
    quint16 code;
    std::function<Status(Device&)> call;
    Status failure;  // answer with the failure status
    Status noAnswer; // nothing comes back
};

} // namespace

using DeviceCommands = TrxFixture;

// Each command: answer ok, failure status, no answer, an answer too short to read.
TEST_F(DeviceCommands, StatusTable)
{
    using P = ModelProfile::Protocol;
    // These outputs are captured by reference in the lambdas below, so they must outlive the loop
    // that calls them.
    CWPARAM cw;
    // 26 bytes is accepted by revision B's setExtCtrl; 25 bytes gives WrongDataSize in
    // ArgumentsOutOfRangeSendNothing.
    QVector<unsigned char> ext(26, 0);
    bool out = false;
    KELD_HDR info;
    std::vector<Command> commands = {
        {"setPreamp", P::setPreamp, [](Device& d) { return d.setPreamp(1, false, true); }, Error, NoAnswer},
        {"setTrxMode", P::setTrxMode, [](Device& d) { return d.setTrxMode(true, true); }, Error, NoAnswer},
        {"setRxFrequency", P::setRxFrequency, [](Device& d) { return d.setRxFrequency(1, 7e6, true); }, Error, NoAnswer},
        {"setTxFrequency", P::setTxFrequency, [](Device& d) { return d.setTxFrequency(7e6, true); }, Error, NoAnswer},
        {"setDrive", P::setDrive, [](Device& d) { return d.setDrive(0.5, true); }, Error, NoAnswer},
        {"setMonEnable", P::setMonEnable, [](Device& d) { return d.setMonEnable(true, true); }, Error, NoAnswer},
        {"setMonVolume", P::setMonVolume, [](Device& d) { return d.setMonVolume(1.0, true); }, Error, NoAnswer},
        {"setLpf", P::setLpf, [](Device& d) { return d.setLpf(true, true); }, Error, NoAnswer},
        {"setExternalReference", P::setExternalReference, [](Device& d) { return d.setExternalReference(true, true); }, Error, NoAnswer},
        {"setCwParam", P::setCwParam, [&cw](Device& d) { return d.setCwParam(cw, true); }, Error, NoAnswer},
        {"setPa", P::setPa, [](Device& d) { return d.setPa(true, true); }, Error, NoAnswer},
        {"setToneMode", P::setToneMode, [](Device& d) { return d.setToneMode(true, true); }, Error, NoAnswer},
        {"checkToneMode", P::setToneMode, [&out](Device& d) { return d.checkToneMode(&out); }, Error, NoAnswer},
        // The information record is taken whatever the status word says.
        {"getInfo", P::getInfo, [&info](Device& d) { return d.getInfo(&info); }, Ok, NoAnswer},
        {"startStream", P::startStream, [](Device& d) { return d.startStream(2, 0); }, Error, StreamCmdFailed},
    };
    // Revision A's setExtCtrl takes one integer. Revision B's takes a byte block, and only B has a
    // separate calibration-read command and a two-request antenna switch.
    if (revisionA) {
        commands.push_back({"setExtCtrl", P::setExtCtrl, [](Device& d) { return d.setExtCtrl(0x10002u, true); }, Error, NoAnswer});
    } else {
        commands.push_back({"setExtCtrl", P::setExtCtrl, [&ext](Device& d) { return d.setExtCtrl(ext, true); }, Error, NoAnswer});
        commands.push_back({"readRootCalibrations", P::readRootCalibrations,
                            [](Device& d) { return d.readRootCalibrations(); }, Error, NoAnswer});
        // Faulting the first of the switch's two requests makes an unanswered switch report
        // AntSwitchFirstFailed rather than NoAnswer.
        commands.push_back({"setAntSwitch", RevisionB::setAntSwitchInput,
                            [](Device& d) { return d.setAntSwitch(1, 1); }, Error, AntSwitchFirstFailed});
    }
    openClean();
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // Clears faults and recorded traffic, so a fault left from the previous command cannot
        // change this one's results.
        sim->clear();
        // A slow answer makes revision B send again; the second answer must be in
        // before the next step, or it would answer that step's request.
        auto settle = [] { qwait(std::chrono::milliseconds(30)); };
        // With no fault armed, every command must succeed before its failures are tried.
        EXPECT_EQ(c.call(*device), Ok);
        settle();
        // One failing answer, so only this call sees the failure status.
        sim->fault("fail", {c.code}, 1);
        EXPECT_EQ(c.call(*device), c.failure);
        settle();
        // The count matches the transmissions of one waited call: revision A sends it once, while
        // B re-sends it up to six times. A smaller count on B would let a re-send be answered.
        sim->fault("drop", {c.code}, revisionA ? 1 : 6); // every transmission
        EXPECT_EQ(c.call(*device), c.noAnswer);
        // Shorter than a header (dropped on arrival), or for a command that reads a
        // payload, a header with less than it reads.
        const bool readsPayload = QString(c.name) == "checkToneMode" || QString(c.name) == "getInfo";
        if (readsPayload) {
            // A 20-byte answer keeps the header but lacks the payload, so even getInfo, whose
            // failure row expects Ok, must give NoAnswer.
            sim->fault("truncate", {c.code}, 1, 20);
            EXPECT_EQ(c.call(*device), NoAnswer);
        } else {
            // A 12-byte answer is dropped on arrival, so it behaves like a dropped answer and
            // needs the same per-revision count.
            sim->fault("truncate", {c.code}, revisionA ? 1 : 6, 12);
            EXPECT_EQ(c.call(*device), c.noAnswer);
        }
        settle();
        sim->clear();
    }
    // Stopping the stream, now that it runs.
    EXPECT_EQ(device->startStream(1, 0), Ok);
    // A failed stop must leave the stream marked as running.
    sim->fault("fail", {P::stopStream}, 1);
    EXPECT_EQ(device->stopStream(), Error);
    EXPECT_TRUE(device->isStreaming());
    sim->fault("drop", {P::stopStream}, revisionA ? 1 : 6);
    // An unanswered stop reports StreamCmdFailed and also leaves the stream running. Only the
    // unfaulted stop clears it.
    EXPECT_EQ(device->stopStream(), StreamCmdFailed);
    EXPECT_TRUE(device->isStreaming());
    EXPECT_EQ(device->stopStream(), Ok);
    EXPECT_FALSE(device->isStreaming());
    // Stopping a stream that is not running is refused with NotStarted.
    EXPECT_EQ(device->stopStream(), NotStarted);
}

// Unwaited setting commands and the keyer report only that they were queued.
TEST_F(DeviceCommands, UnwaitedCommandsAndTheKeyer)
{
    using P = ModelProfile::Protocol;
    openClean();
    // No code list, so every answer is dropped for the rest of this test.
    sim->fault("drop");
    // Unwaited calls return Ok even though nothing is answered.
    EXPECT_EQ(device->setLpf(true, false), Ok);
    EXPECT_EQ(device->setDrive(0.5, false), Ok);
    struct Key {
        std::function<Status(Device&)> call;
        quint32 value;
    };
    // Each keyer call paired with the 32-bit word it must put in its payload. All five words
    // differ, which the de-duplication below relies on.
    const Key keys[] = {
        {[](Device& d) { return d.setKeyer(true); }, 8},
        {[](Device& d) { return d.setKeyer(false); }, 0},
        {[](Device& d) { return d.setKeyer(true, false); }, 1},
        {[](Device& d) { return d.setKeyer(false, true); }, 2},
        {[](Device& d) { return d.setKeyer(true, true); }, 3},
    };
    QElapsedTimer clock;
    clock.start();
    for (const Key& k : keys)
        EXPECT_EQ(k.call(*device), Ok);
    // Nothing is answered: five waiting calls would take at least 5 x 80 ms.
    EXPECT_LT(clock.elapsed(), 300) << "the keyer never waits";
    // Gives the queued requests time to reach the simulator before its record is read.
    qwait(std::chrono::milliseconds(50));
    // The values in the order they first arrived (re-sends follow).
    QVector<quint32> values;
    // Re-sends repeat their request's word, so keeping each word once leaves one entry per call in
    // first-arrival order.
    for (const auto& d : sim->received(P::setKeyer))
        if (!values.contains(payloadU32(d.data)))
            values.append(payloadU32(d.data));
    ASSERT_EQ(values.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(values[i], keys[i].value) << i;
}

// What the commands put on the wire.
TEST_F(DeviceCommands, RequestPayloads)
{
    using P = ModelProfile::Protocol;
    openClean();
    // Receiver 1 at 7.1 MHz. The receiver number is read from byte 6, and the payload holds
    // 7100000 × 10 = 71000000, so the frequency goes out in tenths of a hertz.
    ASSERT_EQ(device->setRxFrequency(1, 7100000, true), Ok);
    const QByteArray rx = sim->received(P::setRxFrequency).value(0).data;
    ASSERT_EQ(rx.size(), 26);
    EXPECT_EQ(qFromLittleEndian<quint32>(rx.constData() + 6), 1u);
    EXPECT_EQ(qFromLittleEndian<quint64>(rx.constData() + 18), 71000000u);
    // Receiver 0 and zero hertz are both inside the accepted range.
    EXPECT_EQ(device->setRxFrequency(0, 0, true), Ok);
    EXPECT_EQ(device->setTxFrequency(160000000, true), Ok);
    // 160000000 Hz × 10 = 1600000000 = 0x5F5E1000, which is little-endian 00 10 5e 5f in an 8-byte
    // field. So 160 MHz itself is accepted.
    EXPECT_EQ(sim->received(P::setTxFrequency).value(0).data.mid(18).toHex(), QByteArray("00105e5f00000000"));

    EXPECT_EQ(device->setDrive(0.5, true), Ok);
    EXPECT_EQ(device->setMonVolume(1.0, true), Ok);
    // Both values are scaled to 0..255. 0.5 × 255 = 127.5 goes out as 127, so the fraction is
    // dropped, not rounded; 1.0 gives 255.
    EXPECT_EQ(payloadU32(sim->received(P::setDrive).value(0).data), 127u);
    EXPECT_EQ(payloadU32(sim->received(P::setMonVolume).value(0).data), 255u);

    EXPECT_EQ(device->setPreamp(1, true, true), Ok);
    // For the same call revision B sends 0x81, adding 0x80 for the true second argument, while
    // revision A sends 1 alone.
    EXPECT_EQ(payloadU32(sim->received(P::setPreamp).value(0).data), revisionA ? 1u : 0x81u);

    // The nine CWPARAM fields go out as nine 32-bit words in field order, 36 bytes in all.
    CWPARAM cw {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(device->setCwParam(cw, true), Ok);
    const QByteArray cwRequest = sim->received(P::setCwParam).value(0).data;
    ASSERT_EQ(cwRequest.size(), 18 + 36);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(payloadU32(cwRequest, 4 * i), quint32(i + 1));

    // Each revision uses a receiver count and rate id it accepts: 1 or 2 receivers and rate ids
    // below 4.
    ASSERT_EQ(device->startStream(revisionA ? 2 : 1, revisionA ? 1 : 2), Ok);
    const QByteArray start = sim->received(P::startStream).value(0).data;
    if (revisionA) {
        // Revision A's whole request is compared byte for byte.
        EXPECT_EQ(start.toHex(' '), QByteArray("03 ff 01 00 0c 00 00 00 00 00 00 00 00 00 e5 5e 7b 0c 02 01 00 00 05 04 "
                                               "04 03 02 02 02 01"));
    } else {
        // Revision B's request is checked as eight payload words followed by a fixed tail from
        // byte 50.
        ASSERT_EQ(start.size(), 68);
        const quint32 delays[] = {5, 4, 4, 3, 2, 1, 1, 1};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(payloadU32(start, 4 * i), delays[i]);
        EXPECT_EQ(start.mid(50).toHex(' '), QByteArray("00 00 00 00 01 00 02 00 02 00 00 00 00 00 00 00 00 00"));
    }
    EXPECT_TRUE(device->isStreaming());
    // The simulator must agree that the stream runs, not only the device's own flag.
    EXPECT_EQ(sim->state().value("state").toObject().value("streaming").toBool(), true);
    // Closing a streaming link stops the stream first.
    EXPECT_EQ(device->close(), Ok);
    // Exactly one stop request, 22 bytes long, goes out before the link closes.
    EXPECT_EQ(sim->received(P::stopStream).size(), 1);
    EXPECT_EQ(sim->received(P::stopStream).value(0).data.size(), 22);
}

// Every refused argument returns BadArgument or WrongDataSize without sending anything, and leaves
// the device not streaming.
TEST_F(DeviceCommands, ArgumentsOutOfRangeSendNothing)
{
    openClean();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QVector<unsigned char> shortExt(25, 0);
    // Limits shown by these cases: the frequency must be finite and within 0..160 MHz, the
    // receiver 0 or 1, the drive within 0..1, and the volume not negative. The preamp must be
    // below 4, the stream must use 1 or 2 receivers, and its rate id must be below 4.
    const std::vector<std::pair<const char*, std::function<Status()>>> cases = {
        {"rx above 160 MHz", [&] { return device->setRxFrequency(0, 160000000.5, true); }},
        {"rx negative", [&] { return device->setRxFrequency(0, -1, true); }},
        {"rx NaN", [&] { return device->setRxFrequency(0, nan, true); }},
        {"receiver 2", [&] { return device->setRxFrequency(2, 7e6, true); }},
        {"tx NaN", [&] { return device->setTxFrequency(nan, true); }},
        {"tx infinite", [&] { return device->setTxFrequency(std::numeric_limits<double>::infinity(), true); }},
        {"drive above 1", [&] { return device->setDrive(1.0000001, true); }},
        {"drive NaN", [&] { return device->setDrive(nan, true); }},
        {"volume negative", [&] { return device->setMonVolume(-0.1, true); }},
        {"preamp 4", [&] { return device->setPreamp(4, false, true); }},
        {"3 receivers", [&] { return device->startStream(3, 0); }},
        {"0 receivers", [&] { return device->startStream(0, 0); }},
        {"rate id 4", [&] { return device->startStream(1, 4); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second(), BadArgument) << c.first;
    if (!revisionA) {
        EXPECT_EQ(device->setExtCtrl(shortExt, true), WrongDataSize);
        EXPECT_EQ(device->setAntSwitch(0, 3), BadArgument);
    }
    // Only a late re-send of the calibration read of the open may still arrive.
    for (const auto& d : sim->received())
        EXPECT_EQ(qFromLittleEndian<quint16>(d.data.constData() + 2), ModelProfile::Protocol::readRootCalibrations);
    EXPECT_FALSE(device->isStreaming());
}

TEST_F(DeviceCommands, AntennaSwitch)
{
    // Revision A has no antenna switch, and the call fails with Error.
    if (revisionA) {
        openClean();
        EXPECT_EQ(device->setAntSwitch(0, 0), Error);
        return;
    }
    openClean();
    // For each input/output pair, the words the two requests must carry, one request for input and
    // one for output.
    const struct {
        quint32 input, output, first, second;
    } table[] = {{0, 0, 0, 1}, {0, 1, 0, 2}, {0, 2, 2, 2}, {1, 0, 0, 3}, {1, 1, 0, 0},
                 {1, 2, 2, 0}, {2, 0, 1, 3}, {2, 1, 1, 0}, {2, 2, 3, 0}};
    for (const auto& row : table) {
        sim->clear();
        ASSERT_EQ(device->setAntSwitch(row.input, row.output), Ok);
        const auto first = sim->received(RevisionB::setAntSwitchInput);
        const auto second = sim->received(RevisionB::setAntSwitchOutput);
        // One each, or more when a slow answer drew a re-send.
        ASSERT_GE(first.size(), 1);
        ASSERT_GE(second.size(), 1);
        EXPECT_EQ(payloadU32(first[0].data), row.first) << row.input << row.output;
        EXPECT_EQ(payloadU32(second[0].data), row.second) << row.input << row.output;
        // Every copy of the first request is in before the second leaves, so the second waits for
        // the first to finish.
        EXPECT_LT(first.back().time, second[0].time);
    }
    // The first request unanswered: the second never leaves.
    sim->clear();
    sim->fault("drop", {RevisionB::setAntSwitchInput});
    EXPECT_EQ(device->setAntSwitch(2, 2), AntSwitchFirstFailed);
    // With the first request unanswered, the second is never sent.
    EXPECT_TRUE(sim->received(RevisionB::setAntSwitchOutput).isEmpty());
    sim->clear();
    sim->fault("drop", {RevisionB::setAntSwitchOutput});
    EXPECT_EQ(device->setAntSwitch(2, 2), AntSwitchSecondFailed);
}

TEST_F(DeviceCommands, CalibrationBlock)
{
    // A plain open, so the calibration read at open has stored non-default values.
    ASSERT_EQ(open(), Ok);
    const auto defaults = ModelProfile::Protocol::defaultCalibration;
    auto current = [this] {
        const auto c = device->rootCalibration();
        return std::vector<double>(c.begin(), c.end());
    };
    const std::vector<double> defaultValues(defaults.begin(), defaults.end());
    ASSERT_NE(current(), defaultValues);

    // A wrong CRC stores the defaults.
    sim->set("calibration_crc_error", true);
    // A CRC error is reported and the defaults replace what was held.
    EXPECT_EQ(device->readRootCalibrations(), CalibrationCrcError);
    EXPECT_EQ(current(), defaultValues);

    // Good values again, then values that are not numbers: refused.
    sim->set("calibration_crc_error", false);
    EXPECT_EQ(device->readRootCalibrations(), Ok);
    EXPECT_NE(current(), defaultValues);
    // Revision A's block holds two numbers yet yields four stored values, while revision B's
    // twelve are stored as sent.
    sim->set("calibration", revisionA ? QJsonArray {12.5, 2.0} : QJsonArray {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(device->readRootCalibrations(), Ok);
    if (revisionA)
        EXPECT_EQ(current(), (std::vector<double> {32.5, 22.5, 12.5, 2}));
    else
        EXPECT_EQ(current(), (std::vector<double> {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // A value that is not a finite number is treated like a CRC error, and the defaults are
    // stored.
    for (const char* bad : {"nan", "inf"}) {
        sim->set("calibration", QJsonArray {bad, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        EXPECT_EQ(device->readRootCalibrations(), CalibrationCrcError) << bad;
        EXPECT_EQ(current(), defaultValues) << bad;
    }

    // An unanswered read keeps what was there.
    sim->set("calibration", revisionA ? QJsonArray {10.0, 1.0} : QJsonArray {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(device->readRootCalibrations(), Ok);
    const auto before = current();
    // An answer cut to 200 bytes is too short for the block and gives NoAnswer, so the previous
    // values stay.
    sim->fault("truncate", {ModelProfile::Protocol::readRootCalibrations}, 1, 200);
    EXPECT_EQ(device->readRootCalibrations(), NoAnswer);
    EXPECT_EQ(current(), before);
}

TEST_F(DeviceCommands, InformationAndFirmwareCheck)
{
    ASSERT_EQ(open(), Ok);
    KELD_HDR info;
    EXPECT_EQ(device->getInfo(&info), Ok);
    EXPECT_EQ(info.family, 2);
    EXPECT_EQ(info.firmwareMajor, ModelProfile::firmwareMajor);
    EXPECT_EQ(info.firmwareMinor, ModelProfile::firmwareMinor);
    EXPECT_EQ(info.number, 1u);
    EXPECT_TRUE(info.statusBits & KELD_HDR::StatusValid);
    // getInfo refuses a null output.
    EXPECT_EQ(device->getInfo(nullptr), NullPointer);

    const int major = ModelProfile::firmwareMajor;
    const int minor = ModelProfile::firmwareMinor;
    const struct {
        int major, minor;
        bool update;
    } firmware[] = {{major, minor, false}, {major, minor + 1, true}, {major + 1, minor, true}};
    for (const auto& f : firmware) {
        sim->set("firmware", QJsonArray {f.major, f.minor});
        // Preset to the opposite of the expected result, so a call that never writes the flag
        // fails the check.
        bool update = !f.update;
        EXPECT_EQ(device->needUpdate(&update), Ok);
        EXPECT_EQ(update, f.update) << f.major << "." << f.minor;
    }
    EXPECT_EQ(device->needUpdate(nullptr), NullPointer);
    sim->fault("drop", {ModelProfile::Protocol::getInfo});
    bool update = true;
    // An unanswered read reports NoAnswer and clears the flag.
    EXPECT_EQ(device->needUpdate(&update), NoAnswer);
    EXPECT_FALSE(update);
    sim->clear();

    // On a closed link: opens it, reads, and closes it again.
    ASSERT_EQ(device->close(), Ok);
    // needUpdate needs an open link, but getInfo opens the link itself, reads, and closes it
    // again.
    EXPECT_EQ(device->needUpdate(&update), NotOpen);
    EXPECT_EQ(device->getInfo(&info), Ok);
    EXPECT_FALSE(device->isOpen());
    EXPECT_GE(sim->received(ModelProfile::Protocol::getInfo).size(), 1);
}

TEST_F(DeviceCommands, CheckToneMode)
{
    openClean();
    bool tone = true;
    EXPECT_EQ(device->checkToneMode(&tone), Ok);
    // Tone mode reads false after a clean open.
    EXPECT_FALSE(tone);
    ASSERT_EQ(device->setToneMode(true, true), Ok);
    EXPECT_EQ(device->checkToneMode(&tone), Ok);
    EXPECT_TRUE(tone);
    // Unlike getInfo, checkToneMode accepts a null output and still returns Ok.
    EXPECT_EQ(device->checkToneMode(nullptr), Ok);
}

// A device that fails a command that reads a payload may answer with the header
// alone: that is its failure, not a short answer. Only the commands that read no
// status word see a short answer.
TEST_F(DeviceCommands, HeaderOnlyFailureAnswers)
{
    openClean();
    bool tone = true;
    KELD_HDR info;
    std::vector<Command> commands = {
        {"checkToneMode", P::setToneMode, [&tone](Device& d) { return d.checkToneMode(&tone); }, Error, NoAnswer},
        {"getInfo", P::getInfo, [&info](Device& d) { return d.getInfo(&info); }, NoAnswer, NoAnswer},
        // The first revision takes the block whatever the status word says.
        {"readRootCalibrations", P::readRootCalibrations, [](Device& d) { return d.readRootCalibrations(); },
         revisionA ? NoAnswer : Error, NoAnswer},
    };
    const auto before = device->rootCalibration();
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        sim->clear();
        // Each answer of the code is cut to header length and carries the failure status, so a
        // command that reads a payload sees a header-only failure.
        sim->fault("truncate", {c.code}, -1, CMD_HDR::size);
        sim->fault("fail", {c.code});
        EXPECT_EQ(c.call(*device), c.failure);
    }
    // The failed tone check cleared the flag that started true.
    EXPECT_FALSE(tone);
    // None of the header-only answers changed the stored calibration, not even on revision A,
    // which reports NoAnswer.
    EXPECT_EQ(device->rootCalibration(), before);
    sim->clear();
    // Once the faults are cleared, the same check succeeds again.
    EXPECT_EQ(device->checkToneMode(&tone), Ok);
}
