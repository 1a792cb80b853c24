/*
 * Checks a TransceiverControl that never opens its link, backed by a fake engine. It covers a
 * fresh control's defaults, index and argument checks that return a status before anything is
 * stored, settings kept while closed, failed switches, and the level correction chosen from
 * preamp, frequency and the VHF amplifier. Every result comes from the control's own state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakeengine.h"
#include "status.h"
#include "transceivercontrol.h"

namespace {
constexpr bool revisionB = TransceiverControl::revisionB;
}

TEST(ControlUnit, FreshControlHoldsTheDefaults)
{
    FakeEngine engine;
    TransceiverControl control(&engine);
    bool ok = false;
    double value = -1;
    // These defaults are why the LAN test's unchanged values send nothing.
    EXPECT_EQ(control.preamp(), 2u);
    EXPECT_EQ(control.receivers(), 1u);
    EXPECT_EQ(control.sampleRate(), 0u);
    EXPECT_EQ(control.rxFrequency(0, &ok), 1800000.0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(control.drive(0, &value), Ok);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(control.monVolume(0, &value), Ok);
    EXPECT_EQ(value, 0.5);
    EXPECT_FALSE(control.trxMode(0));
    EXPECT_FALSE(control.isOpen());
    EXPECT_FALSE(control.isStart());
}

TEST(ControlUnit, BadIndexesAndArgumentsAnswerBeforeAnythingIsStored)
{
    FakeEngine engine;
    TransceiverControl control(&engine);
    bool ok = true;
    bool flag = false;
    // Every call runs in order while the array is built, before the loop checks anything. Each is
    // expected to store nothing, which the later read of receiver 0 confirms: it is still 1800000
    // after the refused 160000001, -1 and NaN.
    const struct {
        const char* name;
        int result;
        int expected;
    } cases[] = {
        {"rx frequency of receiver 2", control.setRxFrequency(2, 7000000), BadRxIndex},
        {"tx frequency of transmitter 2", control.setTxFrequency(2, 7000000), BadTxIndex},
        {"rx frequency above the range", control.setRxFrequency(0, 160000001), BadArgument},
        {"rx frequency below zero", control.setRxFrequency(0, -1), BadArgument},
        {"rx frequency not a number", control.setRxFrequency(0, std::nan("")), BadArgument},
        {"preamp 4", control.setPreamp(4), BadArgument},
        {"3 receivers", control.setReceivers(3), BadArgument},
        {"rate id 4", control.setSampleRate(4), BadArgument},
        {"drive above 1", control.setDrive(0, 1.0000001), BadArgument},
        {"monitor volume below 0", control.setMonVolume(0, -0.1), BadArgument},
        {"transmit on transmitter 2", control.setTrxMode(2, true), BadTxIndex},
        {"tone on transmitter 2", control.setTrxToneMode(2, true), BadTxIndex},
        {"pa of transmitter 2", control.setPa(2, true), BadTxIndex},
        {"null pa out", control.pa(0, nullptr), NullPointer},
        {"null reference out", control.externalReference(nullptr), NullPointer},
        {"reference out", control.externalReference(&flag), Ok},
        {"audio out", control.setDisableAudioOut(true), Error},
        {"update check, link closed", control.isNeedFirmwareUpdate(&flag), NotOpen},
        {"update, link closed", control.firmwareUpdate(), NotOpen},
        {"stop while not streaming", control.stop(), NotStarted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name;
    // An out-of-range receiver gives -1 and clears ok, and a null ok pointer is accepted.
    EXPECT_EQ(control.rxFrequency(5, &ok), -1.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(control.rxFrequency(0, nullptr), 1800000.0);
    // 160000000 is the top of the accepted range; one more was refused.
    EXPECT_EQ(control.setRxFrequency(0, 160000000), Ok) << "accepted and stored while the link is closed";
    EXPECT_EQ(control.rxFrequency(0, nullptr), 160000000.0);
}

TEST(ControlUnit, ClosedLinkStoresWithoutSending)
{
    FakeEngine engine;
    TransceiverControl control(&engine);
    // While the link is closed a preamp change does not recompute the correction, so the values
    // before and after match.
    const double before = control.levelCorrection();
    EXPECT_EQ(control.setPreamp(0), Ok);
    EXPECT_EQ(control.preamp(), 0u);
    EXPECT_EQ(control.levelCorrection(), before) << "no correction is pushed while the link is closed";
    EXPECT_EQ(control.setPreamp(0), Ok);
    EXPECT_EQ(control.setTxFrequency(0, 7000000), Ok) << "stored while receiving, nothing sent";
    EXPECT_EQ(control.txFrequency(0, nullptr), 7000000.0);

    bool flag = false;
    double value = 0;
    EXPECT_EQ(control.setRxFrequency(1, 7100000), Ok);
    EXPECT_EQ(control.rxFrequency(1, nullptr), 7100000.0);
    EXPECT_EQ(control.setPa(0, true), Ok);
    EXPECT_EQ(control.pa(0, &flag), Ok);
    EXPECT_TRUE(flag);
    EXPECT_EQ(control.setRxLpf(true), Ok);
    EXPECT_EQ(control.rxLpf(&flag), Ok);
    EXPECT_TRUE(flag);
    EXPECT_EQ(control.setMonVolume(0, 0.8), Ok);
    EXPECT_EQ(control.monVolume(0, &value), Ok);
    EXPECT_EQ(value, 0.8);
    flag = false;
    EXPECT_EQ(control.setMonEnable(0, true), Ok);
    EXPECT_EQ(control.monEnable(0, &flag), Ok);
    EXPECT_TRUE(flag);
}

TEST(ControlUnit, FailedSwitchKeepsThePreviousMode)
{
    // The link is closed, so every switch command fails.
    FakeEngine engine;
    TransceiverControl control(&engine);
    EXPECT_EQ(control.setTrxMode(0, true), NotOpen);
    EXPECT_FALSE(control.trxMode(0));
    EXPECT_EQ(control.setTrxMode(1, true), NotOpen) << "a failed switch leaves the transmitters free";
    EXPECT_EQ(control.setTrxToneMode(0, true), NotOpen);
    EXPECT_FALSE(control.trxToneMode(0));
}

TEST(ControlUnit, LevelCorrectionFollowsPreampFrequencyAndAmplifier)
{
    FakeEngine engine;
    TransceiverControl control(&engine);
    control.setPreamp(1);
    // updateCoeff is what applies a new correction: preamp 1 gives 20.
    control.updateCoeff();
    EXPECT_EQ(control.levelCorrection(), 20.0);
    if constexpr (revisionB) {
        control.setRxFrequency(0, 100000000);
        control.setVhfLna(true);
        control.updateCoeff();
        // At 100 MHz, revision B gives -21 with the VHF LNA and 22 without it. Only after
        // updateCoeff does retuning to 14 MHz bring back 20.
        EXPECT_EQ(control.levelCorrection(), -21.0);
        control.setVhfLna(false);
        control.updateCoeff();
        EXPECT_EQ(control.levelCorrection(), 22.0);
        control.setRxFrequency(0, 14000000);
        EXPECT_EQ(control.levelCorrection(), 22.0) << "retuning alone chooses no other set";
        control.updateCoeff();
        EXPECT_EQ(control.levelCorrection(), 20.0);
    } else {
        // The other revision refuses the VHF LNA with Error, and preamp 3 gives 1.
        EXPECT_EQ(control.setVhfLna(true), Error);
        control.setPreamp(3);
        control.updateCoeff();
        EXPECT_EQ(control.levelCorrection(), 1.0);
    }
}
