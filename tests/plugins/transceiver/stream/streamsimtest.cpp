// The stream against the device simulator (valkorsim.trxstream) in the test LAN's radio
// host: every rate of this model with one and two receivers, faults in the receive
// stream, transmit answers, telemetry, buttons and a device that falls silent.
#include <QJsonArray>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "buttons.h"
#include "fakeengine.h"
#include "modelprofile.h"
#include "queuedspy.h"
#include "radiohost.h"
#include "sensor.h"
#include "status.h"
#include "stream.h"

namespace {
// Picks the "--revision" argument for the simulator, so that it uses the protocol revision the
// stream was built for.
const bool RevisionA = ModelProfile::Protocol::revision == Revision::A;
// The tone that the test expects on receiver 0 and on receiver 1. The negative value is a tone
// whose phase turns the other way, and measure() keeps that sign.
const double ToneHz[2] = {1000.0, -2500.0};

// Frequency and RMS level of a tone from the phase steps between its samples.
struct Tone {
    double hz;
    double rms;
};

// Multiplies each sample by the conjugate of the one before it and sums the products. The angle of
// the sum is the mean phase step per sample, and rate / 2π turns it into Hz. For example, a step
// of π/24 at 48000 samples/s gives 1000 Hz. Adding the products before taking the angle gives one
// average, so there is no list of per-step angles to unwrap.
Tone measure(const QVector<Complex>& x, int from, double rate)
{
    std::complex<double> turn = 0;
    double power = 0;
    for (int i = from + 1; i < x.size(); ++i) {
        const std::complex<double> a(x[i - 1].re, x[i - 1].im);
        const std::complex<double> b(x[i].re, x[i].im);
        turn += b * std::conj(a);
        power += std::norm(b);
    }
    // Equals the number of loop passes, so sample `from` itself is left out of the power. std::max
    // keeps the division defined when fewer than two samples follow `from`.
    const int n = x.size() - from - 1;
    // The RMS value is later read as 20·log10(rms), so an RMS of 0.1 is -20 dB.
    return {std::arg(turn) * rate / (2 * M_PI), std::sqrt(power / std::max(n, 1))};
}

class StreamSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!RadioHost::available())
            GTEST_SKIP() << "needs the test LAN (trxlan.sh)";
        // Each test gets its own port, so simulators from earlier tests cannot send into this
        // stream.
        port = RadioHost::freePort();
    }
    // Runs even after a failed assertion, so the stream never stays open into the next test.
    void TearDown() override { stream.close(); }

    void start(StreamSimulator& sim, int rateId, int receivers, QStringList extra = {})
    {
        const QStringList args{"--revision", RevisionA ? "A" : "B", "--rate-id", QString::number(rateId),
                               "--receivers", QString::number(receivers), "--bind", RadioHost::DeviceAddress,
                               "--driver", RadioHost::DriverAddress, "--port", QString::number(port)};
        ASSERT_TRUE(sim.start(args + extra));
        // The stream's watchdog runs from the open: open it once the device is ready.
        ASSERT_EQ(stream.open(QHostAddress(RadioHost::DeviceAddress), port), Ok);
        // The simulator sends nothing before "start", so the first packets reach a socket that is
        // already open.
        ASSERT_TRUE(sim.command({{"cmd", "start"}}).value("ok").toBool());
    }
    // Polls the simulator's figures until the condition holds (a loaded machine
    // slows the simulator down, never the other way round).
    template<typename Condition>
    static QJsonObject waitFor(StreamSimulator& sim, Condition condition, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        // The condition is checked before the first wait. On timeout the last figures are returned
        // anyway, and the caller's expectations then fail on them.
        QJsonObject s = sim.stats();
        while (!condition(s) && timer.elapsed() < timeoutMs) {
            QTest::qWait(20);
            s = sim.stats();
        }
        return s;
    }
    // Stops the simulator's sending and waits for the last answers.
    QJsonObject finish(StreamSimulator& sim)
    {
        // Silencing stops new packets. The wait then lets answers to packets already in flight
        // arrive before the counters are compared.
        sim.command({{"cmd", "silence"}, {"on", true}});
        return waitFor(sim, [](const QJsonObject& s) {
            return s.value("rx_outstanding").toInt() == 0 && s.value("tx_outstanding").toInt() == 0;
        });
    }
    // Reads the simulator's counters for one direction, with the prefix "rx" or "tx". It requires
    // that packets were sent and that each got exactly one answer, with nothing extra, pending or
    // unanswered.
    static void expectEveryPacketAnsweredOnce(const QJsonObject& s, const char* dir)
    {
        const QString d = dir;
        EXPECT_GT(s.value(d + "_sent").toInt(), 0) << dir;
        EXPECT_EQ(s.value(d + "_answers").toInt(), s.value(d + "_sent").toInt()) << dir;
        EXPECT_EQ(s.value(d + "_extra").toInt(), 0) << dir;
        EXPECT_EQ(s.value(d + "_outstanding").toInt(), 0) << dir;
        EXPECT_EQ(s.value(d + "_unanswered").toInt(), 0) << dir;
    }

    // The stream hands received samples to this engine and takes transmit samples from it. Each
    // test reads the engine's record of what it got.
    FakeEngine engine;
    Stream stream{&engine};
    quint16 port = 0;
};
} // namespace

// One test per rate, so that the rates run side by side.
class StreamSimRate : public StreamSim, public ::testing::WithParamInterface<int>
{
};

TEST_P(StreamSimRate, OneAndTwoReceiversReachTheEngineIntact)
{
    const int rateId = GetParam();
    {
        // Each receiver count gets its own simulator. The stream is closed at the end of each
        // pass, so the next start() can open it again.
        for (int receivers = 1; receivers <= 2; ++receivers) {
            const double rate = ModelProfile::sampleRates[static_cast<size_t>(rateId)];
            SCOPED_TRACE(QString("rate %1, %2 receivers").arg(rate).arg(receivers).toStdString());
            // Empties the engine, so samples from the one-receiver pass are not counted in the
            // two-receiver pass.
            engine.clear();
            {
                StreamSimulator sim;
                start(sim, rateId, receivers);
                // About 400 ms of streaming.
                QTest::qWait(400);
                const QJsonObject s = finish(sim);
                EXPECT_EQ(s.value("rate").toDouble(), rate);
                expectEveryPacketAnsweredOnce(s, "rx");
                EXPECT_EQ(s.value("rx_full").toInt(), s.value("rx_sent").toInt());
                EXPECT_EQ(s.value("rx_answers_with_samples").toInt(), 0) << "the engine's second block is empty";
                // Each packet carries 200 samples for one receiver, so the packets are shared
                // evenly between the receivers.
                const int perReceiver = s.value("rx_sent").toInt() / receivers;
                // rate/200 is the number of packets per second for one receiver. In 400 ms at
                // least 40 % of that should arrive, and the 0.2 factor allows for half of it on a
                // slow machine. For a rate of 96000 the floor is 96 packets.
                EXPECT_GT(perReceiver, rate / 200 * 0.2);
                for (int r = 0; r < receivers; ++r) {
                    const QVector<Complex> x = engine.received(r);
                    // Every packet must have reached the engine whole: 200 samples each, with no
                    // loss and no duplicate.
                    EXPECT_EQ(x.size(), perReceiver * 200) << "receiver " << r;
                    const Tone tone = measure(x, 0, rate);
                    EXPECT_NEAR(tone.hz, ToneHz[r], 0.5) << "receiver " << r;
                    // The simulator's tone is expected at an RMS of 0.1, which is -20 dB, within
                    // 0.1 dB.
                    EXPECT_NEAR(20 * std::log10(tone.rms), -20.0, 0.1) << "receiver " << r;
                }
                // This is checked only with one receiver: then index 1 must get no samples.
                EXPECT_TRUE(engine.received(receivers).isEmpty() || receivers == 2);
            }
            // The simulator's scope has ended, so no packet can change the counters while they are
            // read.
            const Stream::Counters c = stream.counters();
            EXPECT_EQ(c.unmatched, 0u);
            EXPECT_EQ(c.realignments, 0u);
            EXPECT_EQ(c.wrongSize + c.foreign, 0u);
            stream.close();
        }
    }
}

// Runs the test with rate ids 0 to 3.
INSTANTIATE_TEST_SUITE_P(EveryRate, StreamSimRate, ::testing::Range(0, 4));

TEST_F(StreamSim, LevelStepAndLostDuplicatedReorderedPackets)
{
    StreamSimulator sim;
    start(sim, 1, 1);
    // Waits for 40 answers, so the stream is in steady flow before the level changes.
    waitFor(sim, [](const QJsonObject& s) { return s.value("rx_answers").toInt() > 40; });
    sim.command({{"cmd", "level"}, {"db", -40}});
    // Read after the level command, so every packet counted after this one carries the new level.
    const int sent = sim.stats().value("rx_sent").toInt();
    waitFor(sim, [sent](const QJsonObject& s) { return s.value("rx_answers").toInt() > sent + 40; });
    // With one receiver and no loss, packet k starts at sample k·200. Samples from this index
    // onward all came after the step.
    const int stepAt = sent * 200;
    const double rate = ModelProfile::sampleRates[1];
    EXPECT_NEAR(20 * std::log10(measure(engine.received(0), stepAt, rate).rms), -40.0, 0.2);

    // Duplicate and reorder run twice, to check that the stream still handles a fault after an
    // earlier realignment.
    for (const char* fault : {"duplicate", "reorder", "drop", "duplicate", "reorder"}) {
        SCOPED_TRACE(fault);
        const Stream::Counters before = stream.counters();
        sim.command({{"cmd", "fault"}, {"kind", fault}});
        // Long enough for a realignment and the packets after it.
        const int sent = sim.stats().value("rx_sent").toInt();
        waitFor(sim, [sent](const QJsonObject& s) { return s.value("rx_answers").toInt() > sent + 60; });
        const Stream::Counters after = stream.counters();
        // The number of samples before the wait. It shows that the flow resumed after the fault.
        const int received = engine.received(0).size();
        const int later = sim.stats().value("rx_sent").toInt();
        waitFor(sim, [later](const QJsonObject& s) { return s.value("rx_answers").toInt() > later + 20; });
        EXPECT_GT(engine.received(0).size(), received) << "samples flow again";
        if (QString(fault) == "duplicate") {
            // A duplicate is answered from the history and counted as a repeat. The expected
            // number does not move, so there is no realignment.
            EXPECT_EQ(after.repeats, before.repeats + 1);
            EXPECT_EQ(after.realignments, before.realignments);
        } else {
            // A lost or early packet leaves the expected number behind: the stream
            // realigns once, after the tolerated run of unmatched packets.
            EXPECT_EQ(after.realignments, before.realignments + 1);
        }
    }
    const QJsonObject s = finish(sim);
    expectEveryPacketAnsweredOnce(s, "rx");
}

TEST_F(StreamSim, TransmitAnswersCarryScaledAndLimitedEngineSamplesAndTelemetryFlows)
{
    // The spies are connected before start(), so the first telemetry record is not missed.
    QueuedSpy power(stream.sensorsObject(), &Sensor::sPower);
    QueuedSpy swr(stream.sensorsObject(), &Sensor::sSwr);
    QueuedSpy supply(stream.sensorsObject(), &Sensor::sUpit);
    QueuedSpy temperature(stream.sensorsObject(), &Sensor::sTemperature);
    StreamSimulator sim;
    start(sim, 1, 1);
    struct Case {
        Complex engine;
        double re, im;
    } cases[] = {
        {{0.5, -0.25}, 0.5, -0.25},
        {{1.7, -3.0}, 1.0, -8388608.0 / 8388607.0},
        {{std::numeric_limits<double>::quiet_NaN(), 1.0}, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine.re);
        engine.setTxSample(c.engine);
        // Clears the simulator's stored transmit samples, so the previous case's samples are not
        // read.
        sim.command({{"cmd", "cleartx"}});
        sim.command({{"cmd", "tx"}, {"on", true}});
        // 400 samples are two packets. The indices 0, 199, 200 and 399 check the first and last
        // sample of each.
        waitFor(sim, [](const QJsonObject& s) { return s.value("tx_samples").toInt() >= 400; });
        sim.command({{"cmd", "tx"}, {"on", false}});
        // The last answers arrive before the next case clears them.
        waitFor(sim, [](const QJsonObject& s) { return s.value("tx_outstanding").toInt() == 0; });
        const QJsonObject samples = sim.command({{"cmd", "txsamples"}, {"count", 400}});
        ASSERT_EQ(samples.value("re").toArray().size(), 400);
        for (int i : {0, 199, 200, 399}) {
            // The tolerance of 1.5 steps of 1/8388607 allows for the rounding to 24 bits.
            EXPECT_NEAR(samples.value("re").toArray().at(i).toDouble(), c.re, 1.5 / 8388607) << i;
            EXPECT_NEAR(samples.value("im").toArray().at(i).toDouble(), c.im, 1.5 / 8388607) << i;
        }
    }
    const QJsonObject s = finish(sim);
    expectEveryPacketAnsweredOnce(s, "tx");
    expectEveryPacketAnsweredOnce(s, "rx");
    EXPECT_EQ(s.value("tx_full").toInt(), s.value("tx_sent").toInt());
    ASSERT_GT(s.value("telemetry_sent").toInt(), 0);
    // The temperature is a record's last value to arrive.
    for (int i = 0; i < 100 && temperature.count() < s.value("telemetry_sent").toInt(); ++i)
        QTest::qWait(20);
    // Expects one power signal for each telemetry record.
    EXPECT_EQ(power.count(), s.value("telemetry_sent").toInt());
    ASSERT_FALSE(temperature.isEmpty());
    EXPECT_DOUBLE_EQ(power.last().at(0).toDouble(), 5.0);
    EXPECT_DOUBLE_EQ(swr.last().at(0).toDouble(), 1.5);
    EXPECT_NEAR(supply.last().at(0).toDouble(), 13.8, 1e-9);
    EXPECT_FLOAT_EQ(static_cast<float>(temperature.last().at(0).toDouble()), 38.5f);
}

TEST_F(StreamSim, ButtonsAndASilentDevice)
{
    QueuedSpy ptt(stream.buttonsObject(), &Buttons::buttonPtt);
    QueuedSpy cw(stream.buttonsObject(), &Buttons::cwPtt);
    QueuedSpy closed(&stream, &Stream::forceClose);
    StreamSimulator sim;
    start(sim, 0, 1);
    // The test expects these bits to raise both the ptt and the cw signal, once each.
    sim.command({{"cmd", "buttons"}, {"bits", 0x81}});
    // A swr and a power out of range must not close the stream. The 300 ms wait below checks that.
    sim.command({{"cmd", "telemetry"}, {"swr", 15}, {"power", -2}});
    ASSERT_TRUE(cw.count() == 1 || cw.wait(2000));
    EXPECT_EQ(ptt.count(), 1);
    QTest::qWait(300);
    EXPECT_TRUE(closed.isEmpty());
    QElapsedTimer silence;
    silence.start();
    sim.command({{"cmd", "silence"}, {"on", true}});
    ASSERT_TRUE(closed.wait(3000));
    // The exact limit is checked with a socket the test drives itself; the simulator
    // may have paused on a loaded machine before it fell silent.
    EXPECT_LE(silence.elapsed(), 1500);
    // The stream only signals forceClose and stays open itself.
    EXPECT_TRUE(stream.isOpen());
}
