/*
 * Tests SdrHardware, the binding between one SDR driver, a DSP engine and at most one attached
 * client. The fixture builds a driver and an engine that write each call they receive to a shared
 * journal, and clients connected over socket pairs; the tests compare journal lines to check what
 * reached the device and in which order. Client signals reach the binding's main-thread handlers
 * as posted events, which settle() delivers. Several values of one setting that wait together
 * collapse into the latest one, and transmit requests are accepted or refused per client. A driver
 * start runs in the client's worker thread while it holds a gate, and keying or settings that
 * arrive during it follow once it returns. Transmit and keying must be switched off on detach,
 * stop, silence and destruction.
 */
#include <QElapsedTimer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

#include "bindingfakes.h"
#include "client.h"
#include "clientfakes.h"
#include "cmdparser.h"
#include "messagecatcher.h"
#include "qtprinters.h"
#include "sdrhardware.h"

namespace {

class BindingTest : public ::testing::Test
{
protected:
    // A start still held must be released first, or joining the worker would block forever. The
    // binding goes before the clients it points at, and the peer socket ends are closed last.
    void TearDown() override
    {
        if (heldWork.joinable())
            releaseStart();
        binding.reset();
        clients.clear();
        for (int fd : peerEnds)
            ::close(fd);
    }

    // Replaces any earlier binding, which deletes its own driver and engine. The binding takes
    // both new objects; the destruction test relies on that. With an empty spec it gets the
    // default serial, model and receiver count.
    void make(DeviceSpec spec = {}, bool openWorks = true)
    {
        driver = new RecDriver(spec, journal);
        driver->openWorks = openWorks;
        engine = new RecEngine(journal);
        binding = std::make_unique<SdrHardware>(driver, engine, spec.serial, spec.receivers,
            SdrHardwareAbstract::Device);
    }

    // A client whose peer never completes a handshake: enough for everything the
    // binding does with it.
    Client* newClient()
    {
        // The client gets one end of a connected pair, and the other end is kept only so it can be
        // closed in TearDown; nothing is ever written to it.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return nullptr;
        peerEnds.emplace_back(pair[1]);
        auto channel = new FakeChannel;
        clients.emplace_back(new Client(pair[0], bridge, *channel));
        return clients.back().get();
    }
    // The cast holds only for clients made by newClient, which always gives them a FakeChannel.
    static FakeChannel* channelOf(Client* client) { return static_cast<FakeChannel*>(client->channel()); }

    // Runs `work` (an attach, a rate change) in a worker thread whose driver start waits
    // until releaseStart(): the worker holds the gate meanwhile. True once the start runs.
    bool holdStartDuring(std::function<void()> work)
    {
        // The hook signals that the start has begun and then blocks the starting thread until
        // releaseStart(), so the gate stays held for as long as the test needs.
        driver->duringStart = [this] {
            startEntered.release();
            startLeave.acquire();
        };
        heldWork = std::thread(std::move(work));
        // Waits up to 5 s for the start to begin. False means the work never reached a driver
        // start, and the caller's ASSERT fails.
        return startEntered.tryAcquire(1, 5000);
    }
    // Must follow each successful holdStartDuring exactly once. Clearing the hook lets later
    // starts run straight through.
    void releaseStart()
    {
        startLeave.release();
        heldWork.join();
        driver->duringStart = nullptr;
    }

    Journal journal;
    FakeBridge bridge;
    RecDriver* driver = nullptr;
    RecEngine* engine = nullptr;
    std::unique_ptr<SdrHardware> binding;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<int> peerEnds;
    QSemaphore startEntered;
    QSemaphore startLeave;
    std::thread heldWork;
};

// Settings reach the binding's main-thread handlers through the event loop.
void settle()
{
    // Delivers the events already posted to this thread without waiting, so the queued handlers
    // have run before the next check.
    QCoreApplication::sendPostedEvents();
}

// The first argument of each signal the spy caught, as text, in order.
QStringList texts(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out << args.at(0).toString();
    return out;
}

// Construction sets up the engine for two receivers and the spectrum size, gives the driver its
// DSP, opens it and reads its parameters; the start frequencies come from those parameters. The
// binding becomes the driver's parent, and model, address, port and rates come from the device
// spec.
TEST_F(BindingTest, ConstructionConfiguresTheEngineOpensTheDriverAndReadsItsFrequencies)
{
    make();
    EXPECT_EQ(journal.lines(), (QStringList{"engine setReceivers 2", "engine setSpectrumSize 16384", "driver setDsp",
        "driver open", "driver param"}));
    EXPECT_EQ(binding->initialFrequencies(), (QVector<double>{7100000.0, 14100000.0}));
    EXPECT_EQ(driver->parent(), binding.get());
    EXPECT_EQ(binding->model(), "Pimbrel");
    EXPECT_EQ(binding->address(), "10.0.0.7");
    EXPECT_EQ(binding->port(), 50001);
    EXPECT_FALSE(binding->isTransceiver());
    EXPECT_EQ(binding->sampleRates(), (QVector<float>{48000.0f, 96000.0f}));
}

// Attaching stops the driver, sets the engine up for one receiver and one transmitter, starts the
// driver with the requested rate index 1, and only then adds the engine channel. The client gets
// receiver 0. A second client is refused without any call reaching the device, and removing a
// client that is not attached, or null, fails.
TEST_F(BindingTest, AttachStartsTheDriverBeforeAddingTheChannelAndAdmitsOneClient)
{
    make();
    Client* a = newClient();
    Client* b = newClient();
    journal.take();
    ASSERT_TRUE(binding->addChannel(1, a));
    EXPECT_EQ(journal.take(), (QStringList{"driver stop", "engine setReceivers 1", "engine setTransmitters 1",
        "engine setSpectrumSize 16384", "driver start 1 1", "engine addChannel 0"}));
    EXPECT_EQ(a->Rx(), 0);
    EXPECT_EQ(binding->clientCount(), 1);

    EXPECT_FALSE(binding->addChannel(0, b));
    EXPECT_FALSE(binding->removeChannel(b));
    EXPECT_FALSE(binding->removeChannel(nullptr));
    EXPECT_TRUE(journal.take().isEmpty()) << "the first client streams on undisturbed";

    EXPECT_TRUE(a->isAttached());
    ASSERT_TRUE(binding->removeChannel(a));
    // Detaching removes the engine channel first and then stops the driver.
    EXPECT_EQ(journal.take(), (QStringList{"engine removeChannel", "driver stop"}));
    EXPECT_EQ(binding->clientCount(), 0);
    EXPECT_FALSE(a->isAttached()) << "its transmit audio is dropped from now on";
    // Exactly one setDstBuffer call, with null, may appear for this channel.
    EXPECT_EQ(channelOf(a)->callList().filter("setDstBuffer"), QStringList{"setDstBuffer null"})
        << "the channel no longer points at the engine's transmit buffer";
    emit a->oscChanged(0, 1e6);
    emit a->lpfChanged(true);
    settle();
    EXPECT_TRUE(journal.starting("driver setParam").isEmpty()) << "a detached client reaches nothing";

    ASSERT_TRUE(binding->addChannel(0, a));
    emit a->lpfChanged(true);
    settle();
    // A signal connection left over from the first attach would have given two setParam lines
    // here.
    EXPECT_EQ(journal.starting("driver setParam").size(), 1) << "attached again: one connection, not two";
}

// The device lists two rates. Indices 0 and 1 reach the driver as they are, while 2, -1 and 99 all
// start it with 0.
TEST_F(BindingTest, ARateIndexOutsideTheDeviceListReachesTheDriverAsZero)
{
    make();
    Client* a = newClient();
    for (const auto& c : {std::pair<int, int>{0, 0}, {1, 1}, {2, 0}, {-1, 0}, {99, 0}}) {
        journal.take();
        ASSERT_TRUE(binding->addChannel(c.first, a));
        EXPECT_EQ(journal.starting("driver start"), QStringList{QStringLiteral("driver start %1 1").arg(c.second)})
            << c.first;
        binding->removeChannel(a);
    }
}

// A driver that failed to open gets no call at all, and the attach fails. A driver that opens but
// does not start still lets the attach succeed, with one warning naming the serial. The second
// make() replaces the binding, and client a is reused with it.
TEST_F(BindingTest, ADriverThatFailedToOpenIsNeverStartedAndOneThatDoesNotStartIsReported)
{
    make({}, false);
    Client* a = newClient();
    journal.take();
    EXPECT_FALSE(binding->addChannel(0, a));
    EXPECT_TRUE(journal.lines().isEmpty());

    make();
    driver->startWorks = false;
    MessageCatcher catcher;
    EXPECT_TRUE(binding->addChannel(0, a));
    ASSERT_EQ(catcher.texts(QtWarningMsg).size(), 1);
    EXPECT_TRUE(catcher.texts(QtWarningMsg).first().contains("Driver did not start. Serial: \"P1\""));
}

// Each setting becomes one setParam call carrying a JSON object under the model name. The
// oscillator is keyed by receiver index, preamp is cut toward zero (2.9 gives 2, -1.5 gives -1),
// and ext_ctrl sends both of its values.
TEST_F(BindingTest, EachSettingIsOneParameterObjectUnderTheModelName)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    const struct {
        const char* name;
        std::function<void()> send;
        QString json;
    } cases[] = {
        {"osc", [&] { emit a->oscChanged(0, 7100000.0); }, R"({"Pimbrel":{"osc":{"0":7100000}}})"},
        {"osc rx 1", [&] { emit a->oscChanged(1, 14074000.5); }, R"({"Pimbrel":{"osc":{"1":14074000.5}}})"},
        {"preamp 2.9", [&] { emit a->preampChanged(2.9f); }, R"({"Pimbrel":{"preamp":2}})"},
        {"preamp -1.5", [&] { emit a->preampChanged(-1.5f); }, R"({"Pimbrel":{"preamp":-1}})"},
        {"lpf", [&] { emit a->lpfChanged(true); }, R"({"Pimbrel":{"lpf":true}})"},
        {"pll", [&] { emit a->pllChanged(false); }, R"({"Pimbrel":{"pll":false}})"},
        {"pa_key", [&] { emit a->paChanged(true); }, R"({"Pimbrel":{"pa_key":true}})"},
        {"front_end", [&] { emit a->frontEndChanged(3); }, R"({"Pimbrel":{"front_end":3}})"},
        {"ext_ctrl", [&] { emit a->extCtrlChanged(3, 255); }, R"({"Pimbrel":{"extCtrl_rx":3,"extCtrl_tx":255}})"},
    };
    for (const auto& c : cases) {
        journal.take();
        c.send();
        settle();
        EXPECT_EQ(journal.take(), QStringList{"driver setParam " + c.json}) << c.name;
    }

    // Receiver 2 when only receivers 0 and 1 exist, NaN, infinity and a preamp beyond the int
    // range are each refused with one warning, and none of them reaches the driver.
    MessageCatcher catcher;
    // One at a time: values of one setting that wait together are coalesced.
    for (const std::function<void()>& send : std::initializer_list<std::function<void()>>{
             [&] { emit a->oscChanged(2, 7e6); }, [&] { emit a->oscChanged(0, std::nan("")); },
             [&] { emit a->oscChanged(0, INFINITY); }, [&] { emit a->preampChanged(3e9f); }}) {
        // settle() after each value keeps the four apart; together they would collapse into fewer
        // waiting values and give fewer warnings.
        send();
        settle();
    }
    EXPECT_TRUE(journal.take().isEmpty());
    const QStringList warnings = catcher.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 4);
    EXPECT_EQ(warnings.first(), "void SdrHardware::onOSC(int, double) Error value receiver: 2 Max Rx: 2");
}

TEST_F(BindingTest, NoiseBlankerDriveAndCwSettingsActForTheClientsReceiver)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    journal.take();
    emit a->nbChanged(true);
    emit a->txDriveChanged(0.5f);
    settle();
    // The noise blanker goes to the engine and the drive level to the driver, both for receiver 0.
    EXPECT_EQ(journal.take(), (QStringList{"engine setNoiseBlancer 1 0", "driver setDrive 0 0.5"}));

    const struct {
        QStringList list;
        QString param;
        // The nine list items become the driver's CW parameters, and the seventh also becomes the
        // engine's pitch. As traced in the rows: item six 0→1, 99→60 and "fast"→1; item seven
        // 50→100, -5→1500, 700 kept; item eight 0→1, 30→20; item nine 5→10, 95→90, 60 kept.
        QString pitch;
    } cases[] = {
        {{"1", "0", "10", "1", "0", "0", "50", "0", "5"}, "1 0 10 1 0 1 100 1 10", "100"},
        {{"1", "0", "10", "1", "0", "99", "-5", "30", "95"}, "1 0 10 1 0 60 1500 20 90", "1500"},
        {{"0", "1", "250", "0", "1", "fast", "700", "7", "60"}, "0 1 250 0 1 1 700 7 60", "700"},
    };
    for (const auto& c : cases) {
        emit a->parser()->cwParamChanged(c.list);
        settle();
        EXPECT_EQ(journal.take(), (QStringList{"driver setCwParam " + c.param, "engine setCwPitch " + c.pitch}))
            << c.list.join(',').toStdString();
    }
}

// Each row starts a new binding with one attached client. Switching on twice, or switching off
// while off, counts one error. A tone-off ends ordinary transmit too, and switching on while the
// tone is on is refused. Detach and stop switch off while keeping the last frequency, as the
// 7100000.0 in those rows shows. An error shows up either as a "tx_error;" text or as a request
// refused at once.
TEST_F(BindingTest, TransmitArbitrationAndFailSafeSwitchOff)
{
    enum Step { Tx1, Tx0, Tone1, Tone0, Detach, Stop };
    const struct {
        const char* name;
        QList<Step> steps;
        QStringList calls;
        int errors;
    } cases[] = {
        {"tx on", {Tx1}, {"driver setTx 0 1 7100000.0"}, 0},
        {"tx on twice", {Tx1, Tx1}, {"driver setTx 0 1 7100000.0"}, 1},
        {"tx off while off", {Tx0}, {}, 1},
        {"tx on, off", {Tx1, Tx0}, {"driver setTx 0 1 7100000.0", "driver setTx 0 0 0.0"}, 0},
        {"tx on, tone off", {Tx1, Tone0}, {"driver setTx 0 1 7100000.0", "driver setTx 0 0 0.0"}, 0},
        {"tone on, tx off", {Tone1, Tx0}, {"driver setTxTone 0 1 7100000.0", "driver setTxTone 0 0 0.0"}, 0},
        {"tone on, tx on", {Tone1, Tx1}, {"driver setTxTone 0 1 7100000.0"}, 1},
        {"tx on, detach", {Tx1, Detach}, {"driver setTx 0 1 7100000.0", "driver setTx 0 0 7100000.0"}, 0},
        {"tone on, stop", {Tone1, Stop}, {"driver setTxTone 0 1 7100000.0", "driver setTxTone 0 0 7100000.0"}, 0},
    };
    for (const auto& c : cases) {
        make({}, true);
        Client* a = newClient();
        ASSERT_TRUE(binding->addChannel(0, a));
        journal.take();
        QSignalSpy sent(a, &Client::textMessageChanged);
        for (Step step : c.steps) {
            switch (step) {
            case Tx1: emit a->txChanged(true, 7100000.0); break;
            case Tx0: emit a->txChanged(false, 0.0); break;
            case Tone1: emit a->txToneChanged(true, 7100000.0); break;
            case Tone0: emit a->txToneChanged(false, 0.0); break;
            case Detach: binding->removeChannel(a); break;
            case Stop: binding->setStop(); break;
            }
            settle();
        }
        EXPECT_EQ(journal.starting("driver setTx"), c.calls) << c.name;
        EXPECT_EQ(texts(sent).count("tx_error;") + static_cast<int>(a->refusedRequests()), c.errors) << c.name;
        // Relies on the enum order: when the last step is Detach or Stop, the binding must not
        // still be transmitting.
        EXPECT_FALSE(c.steps.last() >= Detach && binding->isTransmitting()) << c.name;
        const bool on = binding->isTransmitting();
        journal.take();
        binding.reset();
        // Destroying a binding that still transmits must send exactly one switch-off; one that
        // does not transmit sends none.
        EXPECT_EQ(journal.starting("driver setTx").size(), on ? 1 : 0) << c.name << ": switched off when the binding goes";
    }

    // The next client of the device starts from a switched-off transmitter.
    make();
    Client* a = newClient();
    Client* b = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    emit a->txChanged(true, 7100000.0);
    settle();
    binding->removeChannel(a);
    // The detach of a while it transmitted left the transmitter off, so b can key without an
    // error.
    ASSERT_TRUE(binding->addChannel(0, b));
    QSignalSpy sent(b, &Client::textMessageChanged);
    emit b->txChanged(true, 7000000.0);
    settle();
    EXPECT_TRUE(texts(sent).isEmpty());
    EXPECT_EQ(journal.starting("driver setTx").last(), "driver setTx 0 1 7000000.0");
}

// 10000 oscillator values in a row leave one waiting value, and only the latest, 7010000, reaches
// the driver. A transmit request splits the waiting settings: a tuning before it is applied before
// it, and one after it follows it. Two tunings with nothing between them collapse into the later
// one. Transmit requests themselves never collapse: an on and an off both reach the driver, and a
// repeated or conflicting request is refused.
TEST_F(BindingTest, SettingsThatWaitTogetherKeepTheLatestValueOfEachInTheOrderOfTheLatest)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    journal.take();
    for (int i = 1; i <= 10000; ++i)
        emit a->oscChanged(0, 7000000.0 + i);
    EXPECT_EQ(binding->waitingSettings(), 1) << "a flood costs one waiting value";
    settle();
    EXPECT_EQ(journal.take(), QStringList{R"(driver setParam {"Pimbrel":{"osc":{"0":7010000}}})"});

    enum Step { OscA, OscB, Tx1, Tx0, Tone1, Lpf };
    const struct {
        const char* name;
        QList<Step> steps;
        QStringList calls;
        int errors;
    } cases[] = {
        {"tuned, keyed, tuned again: keyed where it was tuned", {OscA, Tx1, OscB},
            {R"(driver setParam {"Pimbrel":{"osc":{"0":7100000}}})", "driver setTx 0 1 7100000.0",
                R"(driver setParam {"Pimbrel":{"osc":{"0":7200000}}})"}, 0},
        {"tuned twice, keyed: the latest tuning", {OscA, OscB, Tx1},
            {R"(driver setParam {"Pimbrel":{"osc":{"0":7200000}}})", "driver setTx 0 1 7100000.0"}, 0},
        {"each setting once, in order", {Lpf, OscA}, {R"(driver setParam {"Pimbrel":{"lpf":true}})",
            R"(driver setParam {"Pimbrel":{"osc":{"0":7100000}}})"}, 0},
        {"keyed twice: the second is refused", {Tx1, Tx1}, {"driver setTx 0 1 7100000.0"}, 1},
        {"keyed, then the tone: the tone is refused", {Tx1, Tone1}, {"driver setTx 0 1 7100000.0"}, 1},
        {"keyed and released before applied: both reach the driver", {Tx1, Tx0},
            {"driver setTx 0 1 7100000.0", "driver setTx 0 0 0.0"}, 0},
        {"released while off, keyed, released", {Tx0, Tx1, Tx0},
            {"driver setTx 0 1 7100000.0", "driver setTx 0 0 0.0"}, 1},
    };
    for (const auto& c : cases) {
        make();
        a = newClient();
        ASSERT_TRUE(binding->addChannel(0, a));
        journal.take();
        QSignalSpy sent(a, &Client::textMessageChanged);
        for (Step step : c.steps) {
            switch (step) {
            case OscA: emit a->oscChanged(0, 7100000.0); break;
            case OscB: emit a->oscChanged(0, 7200000.0); break;
            case Tx1: emit a->txChanged(true, 7100000.0); break;
            case Tx0: emit a->txChanged(false, 0.0); break;
            case Tone1: emit a->txToneChanged(true, 7100000.0); break;
            case Lpf: emit a->lpfChanged(true); break;
            }
        }
        settle();
        const QStringList lines = journal.take();
        QStringList calls;
        for (const QString& line : lines) {
            if (line.startsWith("driver setTx") || line.startsWith("driver setParam"))
                calls << line;
        }
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(texts(sent).count("tx_error;") + static_cast<int>(a->refusedRequests()), c.errors) << c.name;
        // After settle() nothing may be left waiting.
        EXPECT_EQ(binding->waitingSettings(), 0) << c.name;
    }
}

// A network driver's start waits seconds for its device, in the client's worker thread.
TEST_F(BindingTest, TheMainThreadNeverWaitsForADriverStartAndWhatCameMeanwhileFollowsIt)
{
    // A start held in the worker must not block the main thread: the tuning, the keying and a stop
    // all return within 50 ms, and no driver call follows the start until it is released. Without
    // a stop, the tuning and then the keying follow the start. With a stop, the attach fails, the
    // driver is closed after the start, and no setting reaches it.
    for (const bool stopMeanwhile : {false, true}) {
        make();
        Client* a = newClient();
        journal.take();
        std::atomic<bool> attached{false};
        ASSERT_TRUE(holdStartDuring([&] { attached = binding->addChannel(0, a); }));

        QElapsedTimer clock;
        clock.start();
        emit a->oscChanged(0, 7050000.0);
        emit a->txChanged(true, 7050000.0);
        settle();
        if (stopMeanwhile)
            binding->setStop();
        settle();
        EXPECT_LT(clock.elapsed(), 50) << "stop " << stopMeanwhile;
        EXPECT_EQ(journal.lines(), (QStringList{"driver stop", "engine setReceivers 1", "engine setTransmitters 1",
                                       "engine setSpectrumSize 16384", "driver start 0 1"}))
            << "nothing reached the driver meanwhile";

        releaseStart();
        const QString last = stopMeanwhile ? "driver close" : "driver setTx 0 1 7050000.0";
        // Waits up to 2 s for the worker's start to return and for the queued calls behind it to
        // run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains(last); }, 2000)) << last.toStdString();
        const QStringList lines = journal.lines();
        EXPECT_GT(lines.indexOf(last), lines.indexOf("driver start 0 1"));
        EXPECT_EQ(attached.load(), !stopMeanwhile);
        if (stopMeanwhile) {
            EXPECT_EQ(binding->clientCount(), 0);
            EXPECT_TRUE(journal.starting("driver setParam").isEmpty()) << "a stopped device takes no settings";
        } else {
            EXPECT_LT(lines.indexOf(R"(driver setParam {"Pimbrel":{"osc":{"0":7050000}}})"), lines.indexOf(last));
        }
    }
}

// While a driver start holds the gate, transmit requests wait in arrival order. Their
// number is bounded for switching on only: a switch-off always gets its turn.
TEST_F(BindingTest, TransmitRequestsWaitingForADriverStartAreBoundedButASwitchOffIsNeverRefused)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(holdStartDuring([&] { binding->addChannel(0, a); }));
    journal.take();
    QSignalSpy sent(a, &Client::textMessageChanged);

    // Off while off, then on and off in turn: 16 requests wait, the newest a switch-on.
    for (int i = 0; i < 8; ++i) {
        emit a->txChanged(false, 0.0);
        emit a->txChanged(true, 7100000.0);
    }
    EXPECT_TRUE(texts(sent).isEmpty()) << "nothing is answered before its turn";
    EXPECT_EQ(a->refusedRequests(), 0u);
    emit a->txToneChanged(false, 0.0); // beyond the bound, still taken
    for (int i = 0; i < 1000; ++i) {
        emit a->txChanged(true, 14200000.0); // refused at once
        emit a->txChanged(false, 0.0); // repeats the waiting switch-off: answered at once
    }
    EXPECT_EQ(a->refusedRequests(), 2000u) << "the switch-ons beyond the bound and the repeats";
    EXPECT_TRUE(texts(sent).isEmpty());
    EXPECT_EQ(binding->waitingSettings(), 17) << "a flood of requests costs a bounded number of waiting ones";
    EXPECT_TRUE(journal.starting("driver setTx").isEmpty());

    releaseStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.starting("driver setTx").size() >= 16; }, 5000));
    settle();
    QStringList expected;
    for (int i = 0; i < 8; ++i)
        expected << "driver setTx 0 1 7100000.0" << "driver setTx 0 0 0.0";
    EXPECT_EQ(journal.starting("driver setTx"), expected) << "in arrival order, none of the refused ones";
    // The first switch-off found the transmitter off.
    EXPECT_EQ(texts(sent), QStringList{"tx_error;"});
    EXPECT_EQ(a->refusedRequests(), 2000u);
    EXPECT_FALSE(binding->isTransmitting());
}

// A request behind an equal one that still waits is refused whatever the first does: it
// is answered in the client's thread and never costs the main thread a turn, with the
// gate free or held by a start.
TEST_F(BindingTest, ARepeatedTransmitRequestIsAnsweredAtOnceAndTheMainThreadAppliesItOnce)
{
    // The first switch-on waits and its 100000 repeats are refused in the calling thread. The
    // switch-off then waits, and the 100000 tone-offs repeat it and are refused too. That leaves 2
    // waiting and 200000 refused, with no text sent, whether the gate is free or held by a start.
    constexpr int Repeats = 100000;
    for (const bool duringStart : {false, true}) {
        make();
        Client* a = newClient();
        if (duringStart)
            ASSERT_TRUE(holdStartDuring([&] { binding->addChannel(0, a); }));
        else
            ASSERT_TRUE(binding->addChannel(0, a));
        settle();
        journal.take();
        QSignalSpy sent(a, &Client::textMessageChanged);

        // Nothing reaches the main thread while these come in, as under a flood.
        emit a->txChanged(true, 7100000.0);
        for (int i = 0; i < Repeats; ++i)
            emit a->txChanged(true, 7100000.0);
        emit a->txChanged(false, 0.0);
        for (int i = 0; i < Repeats; ++i)
            emit a->txToneChanged(false, 0.0);
        EXPECT_EQ(a->refusedRequests(), 2u * Repeats) << "start " << duringStart;
        EXPECT_TRUE(texts(sent).isEmpty()) << "no main-thread turn for any of them";
        EXPECT_EQ(binding->waitingSettings(), 2) << "start " << duringStart;

        if (duringStart)
            releaseStart();
        ASSERT_TRUE(QTest::qWaitFor([&] { return journal.starting("driver setTx").size() >= 2; }, 5000));
        settle();
        EXPECT_EQ(journal.starting("driver setTx"),
            (QStringList{"driver setTx 0 1 7100000.0", "driver setTx 0 0 0.0"}))
            << "the last request decides; start " << duringStart;
        EXPECT_TRUE(texts(sent).isEmpty()) << "start " << duringStart;
        EXPECT_EQ(a->refusedRequests(), 2u * Repeats) << "start " << duringStart;
        EXPECT_FALSE(binding->isTransmitting());
        binding.reset();
        clients.clear();
    }
}

// A transceiver's setTx waits for its device's answer in a nested event loop, in which
// the client's next commands arrive: they wait until the call has returned.
TEST_F(BindingTest, SettingsThatArriveWhileATransmitSwitchWaitsFollowIt)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    journal.take();
    bool nested = false;
    // The hook runs inside setTx, which waits 50 ms in a nested event loop. The flag makes only
    // the first setTx act, so the switch-off it sends cannot run the hook again.
    driver->duringTx = [&] {
        if (nested)
            return;
        nested = true;
        emit a->txChanged(false, 0.0);
        emit a->lpfChanged(true);
        QTest::qWait(50);
        journal.add("driver setTx returns");
    };
    emit a->txChanged(true, 7100000.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().size() >= 4; }, 5000));
    settle();
    // The switch-off and lpf sent during the wait reach the driver only after setTx has returned,
    // in the order they came.
    EXPECT_EQ(journal.take(), (QStringList{"driver setTx 0 1 7100000.0", "driver setTx returns",
                                  "driver setTx 0 0 0.0", R"(driver setParam {"Pimbrel":{"lpf":true}})"}));
    EXPECT_FALSE(binding->isTransmitting());
}

// Keying that comes in while a transceiver's setTx waits for its device (a nested event
// loop of the main thread) does not reach the driver inside that call: its latest state
// follows it.
TEST_F(BindingTest, KeyingDuringASlowTransmitSwitchFollowsIt)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    journal.take();
    // Two keyer messages arrive during the slow setTx and must not reach the driver inside it.
    // Afterwards the key and the paddles follow, each in its latest state.
    driver->duringTx = [&] {
        emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=0_2_1_1"));
        emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=5_0_1_0"));
        QTest::qWait(100);
        journal.add("driver setTx returns");
    };
    emit a->txChanged(true, 7100000.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains("driver setCwDashDot 1 0"); }, 5000));
    settle();
    EXPECT_EQ(journal.take(), (QStringList{"driver setTx 0 1 7100000.0", "driver setTx returns",
                                  "driver setCwKeyer 1", "driver setCwDashDot 1 0"}));
}

// A keying call that waits for its device (a nested event loop) lets neither the next
// keying nor a setting in before it returns; both follow it.
TEST_F(BindingTest, KeyingAndSettingsDuringASlowKeyingCallFollowIt)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    journal.take();
    bool nested = false;
    // The lpf change and a second keying message arrive during the first setCwKeyer call's nested
    // wait. The flag keeps the later keyer call from running the hook again.
    driver->duringKeyer = [&] {
        if (nested)
            return;
        nested = true;
        emit a->lpfChanged(true);
        emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=5_2_0_0"));
        QTest::qWait(100);
        journal.add("driver setCwKeyer returns");
    };
    emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=0_2_1_1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().size() >= 4; }, 5000));
    QTest::qWait(50);
    // Both waited until the call returned, and the keying that waited comes before the setting
    // that arrived ahead of it.
    EXPECT_EQ(journal.take(), (QStringList{"driver setCwKeyer 1", "driver setCwKeyer returns", "driver setCwKeyer 0",
                                  R"(driver setParam {"Pimbrel":{"lpf":true}})"}));
}

// Its worker may delete a client at the moment the device reports that it stopped.
TEST_F(BindingTest, AClientDeletedBeforeItsDeviceStopIsHandledIsNotTouched)
{
    // The stop report is queued, and the client is deleted before it is handled. The binding must
    // not use the deleted client, yet it still closes the driver and signals that it disconnected.
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    QSignalSpy dropped(binding.get(), &SdrHardwareAbstract::disconnected);
    driver->emitStopped();
    clients.clear();
    ASSERT_TRUE(dropped.wait(2000));
    EXPECT_EQ(binding->clientCount(), 0);
    EXPECT_TRUE(journal.lines().contains("driver close"));
}

TEST_F(BindingTest, TelemetryReachesTheAttachedClientWithItsDecimals)
{
    make({});
    // Telemetry with no client attached is told to nobody.
    driver->emitTelemetry(5.0f, 1.5f, 41.37f, 13.8f); // nobody attached: nobody told
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    QSignalSpy sent(a, &Client::textMessageChanged);
    driver->emitTelemetry(5.0f, 1.5f, 41.37f, 13.8f);
    // Power keeps two decimals, while SWR, temperature and voltage keep one; 41.37 rounds to 41.4.
    EXPECT_EQ(texts(sent), (QStringList{"tx_power:5.00;", "tx_swr:1.5;", "sdr_temp:41.4;", "sdr_supply_voltage:13.8;"}));
}

TEST_F(BindingTest, RemoteKeyingIsReleasedWhenTheClientLeaves)
{
    // A client that still holds the key when it detaches must leave the driver with its keyer
    // released.
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=0_2_1_1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains("driver setCwKeyer 1"); }, 2000));
    binding->removeChannel(a);
    EXPECT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains("driver setCwKeyer 0"); }, 2000))
        << "the key opens when its client goes";
}

// A transceiver driver holds its own lock across a start that waits seconds for its
// device: keying that reaches the driver meanwhile would block the main thread. It
// waits for the gate instead, and what the keyer played meanwhile follows the start.
TEST_F(BindingTest, KeyingDuringADriverStartWaitsForTheGateAndItsLatestStateFollows)
{
    // The rate change restarts the driver in a worker while the gate is held. The four keying
    // messages sent during it must not reach the driver. After the release, only the latest key
    // and paddle states follow, the key-up included. A detach from another thread then releases
    // the paddles before removeChannel returns, without any settle().
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=0_2_1_1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains("driver setCwKeyer 1"); }, 2000));

    journal.take();
    // A rate change restarts the driver in the client's worker thread.
    ASSERT_TRUE(holdStartDuring([&] { emit a->sampleRateChanged(1); }));
    // The key opens, a paddle closes, and the key closes and opens once more.
    for (const char* message : {"rm_cw=0_2_0_1", "rm_cw=5_0_1_0", "rm_cw=5_2_1_0", "rm_cw=5_2_0_0"})
        emit a->parser()->cwKeyerMessage(QString::fromLatin1(message));
    QTest::qWait(100);
    EXPECT_EQ(journal.lines(), (QStringList{"driver stop", "engine setReceivers 1", "engine setSpectrumSize 16384",
                                   "driver start 1 1"}))
        << "no keying reached the driver during its start";

    releaseStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains("driver setCwDashDot 1 0"); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(journal.starting("driver setCw"), (QStringList{"driver setCwKeyer 0", "driver setCwDashDot 1 0"}))
        << "the latest state of key and paddles, the key-up included";

    // Released with the client: at once, in the detaching thread.
    journal.take();
    // The journal is read right after the join, so the release must have happened inside
    // removeChannel itself.
    std::thread([&] { binding->removeChannel(a); }).join();
    EXPECT_EQ(journal.starting("driver setCw"), QStringList{"driver setCwDashDot 0 0"});
}

// The main thread lags behind a client that keys and then falls silent: the release
// comes after that key-down, however the wake-ups of the main thread fell.
TEST_F(BindingTest, AKeyClosedJustBeforeTheClientFallsSilentIsLetGoAfterIt)
{
    // Three keyings whose messages the main thread may still be processing when the silence
    // arrives. For those ending in "_0", a key-down is first played and left waiting ahead of
    // them. Whatever the timing, the last keying call must be a release, or there must be none at
    // all, and the silence logs one warning.
    const QStringList keyings{"rm_cw=0_2_1_1", "rm_cw=0_0_1_1", "rm_cw=300_2_1_0"};
    for (const QString& keying : keyings) {
        make();
        Client* a = newClient();
        ASSERT_TRUE(binding->addChannel(0, a));
        if (keying.endsWith("_0")) { // queued behind a key-down that already played
            emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=0_2_0_1"));
            emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=0_2_1_0"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains("driver setCwKeyer 1"); }, 2000));
        }
        journal.take();
        MessageCatcher catcher;
        // From the client's own thread, as on the wire: a setting first, which wakes the
        // main thread, then the keying, then the silence.
        std::thread([&] {
            emit a->oscChanged(0, 7100000.0);
            emit a->cwKeyerChanged(keying);
            emit a->silentChanged(true);
        }).join();
        QTest::qWait(400);
        settle();
        const QStringList keyed = journal.starting("driver setCw");
        EXPECT_TRUE(keyed.isEmpty() || keyed.last().endsWith(" 0") || keyed.last().endsWith(" 0 0"))
            << keying.toStdString() << ": " << keyed.join(", ").toStdString();
        EXPECT_EQ(catcher.texts(QtWarningMsg).size(), 1) << keying.toStdString();
        binding.reset();
        clients.clear();
    }
}

// Pongs that stop leave the client attached; only what it keyed is let go.
TEST_F(BindingTest, AClientThatFallsSilentIsUnkeyedOnceWithOneLogLine)
{
    // Silence with nothing keyed does nothing and logs nothing. With transmit and the key on,
    // silence switches transmit off at its last frequency, opens the key and logs one warning, and
    // the client stays attached. When the client is heard again, it may switch transmit on again.
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    MessageCatcher catcher;
    emit a->silentChanged(true); // nothing keyed: nothing to do, nothing said
    settle();
    EXPECT_TRUE(catcher.texts(QtWarningMsg).isEmpty());

    emit a->txChanged(true, 7100000.0);
    emit a->parser()->cwKeyerMessage(QStringLiteral("rm_cw=0_2_1_1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal.lines().contains("driver setCwKeyer 1"); }, 2000));
    journal.take();
    emit a->silentChanged(true);
    settle();
    EXPECT_EQ(journal.take(), (QStringList{"driver setTx 0 0 7100000.0", "driver setCwKeyer 0"}));
    EXPECT_EQ(catcher.texts(QtWarningMsg).size(), 1);
    EXPECT_FALSE(binding->isTransmitting());
    EXPECT_EQ(binding->clientCount(), 1) << "still attached";

    emit a->silentChanged(false);
    emit a->txChanged(true, 7100000.0);
    settle();
    EXPECT_EQ(journal.take(), QStringList{"driver setTx 0 1 7100000.0"}) << "it may key again";
}

TEST_F(BindingTest, SpectraAreRelayedOnlyToAnAttachedClientOfAnExistingReceiver)
{
    // Spectra read while no client is attached are not read from the engine. Once attached, each
    // spectrum is read and passed on to the client. Receiver 2 is refused with a warning, and
    // after setStop nothing more is read.
    make();
    Client* a = newClient();
    QSignalSpy handed(a, &Client::spectrumChanged);
    engine->emitSpectrum(0);
    EXPECT_EQ(engine->spectraRead, 0);
    ASSERT_TRUE(binding->addChannel(0, a));
    engine->emitSpectrum(0);
    EXPECT_EQ(engine->spectraRead, 1);
    EXPECT_EQ(handed.size(), 1);

    MessageCatcher catcher;
    engine->emitSpectrum(2);
    EXPECT_EQ(catcher.texts(QtWarningMsg),
        QStringList{"void SdrHardware::onSpectrumRx(int) Error value receiver. Value: 2 Size: 2"});
    binding->setStop();
    engine->emitSpectrum(0);
    EXPECT_EQ(engine->spectraRead, 1);
}

// A rate change restarts the driver with the new index and tells the channel the engine's source
// rate, 96000 after the change.
TEST_F(BindingTest, ASampleRateChangeRestartsTheDriverAndTellsTheChannel)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    journal.take();
    engine->m_rate = 96000.0;
    emit a->sampleRateChanged(1);
    EXPECT_EQ(journal.take(), (QStringList{"driver stop", "engine setReceivers 1", "engine setSpectrumSize 16384",
        "driver start 1 1"}));
    EXPECT_TRUE(channelOf(a)->callList().contains("setSrcSampleRate 96000"));

    // Every index outside the device's list restarts at the first rate, a negative one too.
    for (const int index : {-1, 2, INT_MIN, 1, -7}) {
        emit a->sampleRateChanged(index);
        EXPECT_EQ(journal.take().filter("driver st"),
            (QStringList{"driver stop", QStringLiteral("driver start %1 1").arg(index == 1 ? 1 : 0)}))
            << index;
    }
}

// A rate change that arrives while the client's own start waits for the device is
// done once that start has returned, whatever index it names.
TEST_F(BindingTest, ARateChangeDuringTheStartFollowsIt)
{
    // The rate change is sent from inside the attach's own start, once, thanks to the exchange.
    // After addChannel returns there must be a second start with the mapped index: 1 for 1, and 0
    // for -1 and 5.
    for (const int index : {1, -1, 5}) {
        make();
        Client* a = newClient();
        bool sent = false;
        driver->duringStart = [&] {
            if (!std::exchange(sent, true))
                emit a->sampleRateChanged(index);
        };
        journal.take();
        ASSERT_TRUE(binding->addChannel(1, a)) << index;
        driver->duringStart = nullptr;
        EXPECT_EQ(journal.starting("driver start"),
            (QStringList{"driver start 1 1", QStringLiteral("driver start %1 1").arg(index == 1 ? 1 : 0)}))
            << index;
        binding.reset();
        clients.clear();
    }
}

// Two stop reports give a single closing: one disconnected signal, one setClosed to the client,
// the driver stopped and closed, and the engine channel removed. The binding then is not ready,
// and a later setStop calls nothing.
TEST_F(BindingTest, ADeviceThatStopsByItselfClosesItsClientOnceAndAsksToBeDropped)
{
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    QSignalSpy closing(a, &Client::setClosed);
    QSignalSpy dropped(binding.get(), &SdrHardwareAbstract::disconnected);
    journal.take();
    driver->emitStopped();
    driver->emitStopped();
    ASSERT_TRUE(dropped.wait(2000));
    // Gives a second, wrongly handled stop report time to show up before the signals are counted.
    QTest::qWait(50);
    EXPECT_EQ(dropped.size(), 1);
    EXPECT_EQ(closing.size(), 1);
    EXPECT_EQ(journal.take(),
        (QStringList{"driver stop", "driver close", "engine removeChannel"}));
    EXPECT_EQ(binding->clientCount(), 0);
    EXPECT_FALSE(binding->isReady());
    binding->setStop();
    EXPECT_TRUE(journal.lines().isEmpty()) << "a second stop does nothing";
}

// Destroying the binding deletes the driver before the engine, and the live counts return to where
// they were. In the second part the engine is a child of a QObject taken as the plug-in. Deleting
// that parent deletes the engine first, and the binding must then leave the engine alone, so the
// counts still match.
TEST_F(BindingTest, TheDriverGoesBeforeTheEngineAndAnEngineAlreadyGoneIsLeftAlone)
{
    const int drivers = liveDrivers();
    const int engines = liveEngines();
    make();
    Client* a = newClient();
    ASSERT_TRUE(binding->addChannel(0, a));
    journal.take();
    binding.reset();
    const QStringList lines = journal.lines();
    EXPECT_LT(lines.indexOf("driver destroyed"), lines.indexOf("engine destroyed"));
    EXPECT_EQ(liveDrivers(), drivers);
    EXPECT_EQ(liveEngines(), engines);

    // The DSP plug-in went first (shutdown order): its engines died with it.
    auto plugin = std::make_unique<QObject>();
    driver = new RecDriver({}, journal);
    engine = new RecEngine(journal, plugin.get());
    binding = std::make_unique<SdrHardware>(driver, engine, "P1", 2, SdrHardwareAbstract::Device);
    // The device is stopped before the plug-in goes, as in the shutdown order.
    binding->setStop();
    plugin.reset();
    binding.reset();
    EXPECT_EQ(liveEngines(), engines);
    EXPECT_EQ(liveDrivers(), drivers);
}

} // namespace
