// The test doubles themselves, loaded as the program loads them and driven through the
// host's registries: later end-to-end tests rely on their signal, pacing and scripting.
#include <QDir>
#include <QElapsedTimer>
#include <QPluginLoader>
#include <QTest>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "bridge.h"
#include "clientabstract.h"
#include "codeccoreabstract.h"
#include "codecinfo.h"
#include "codecmanager.h"
#include "devicemanager.h"
#include "dspchannelabstract.h"
#include "dspmanager.h"
#include "pluginabstract.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"
#include "sondrelabstract.h"

namespace {

// Builds the path from the compile-time plug-in directory, takes the loader's root object and
// casts it through qt_metacast with the plug-ins' interface id. A file that fails to load, or an
// object without that interface, yields nullptr rather than a bad cast.
PluginAbstract* loadPlugin(const char* file)
{
    QPluginLoader loader(QStringLiteral(VALKOR_TEST_PLUGIN_DIR) + "/" + file);
    QObject* root = loader.instance();
    return root ? static_cast<PluginAbstract*>(root->qt_metacast("Norlund.plugin")) : nullptr;
}

// A client double that keeps only what the channel tests check: the total number of audio samples,
// the last sample received and the last S-meter value. Spectrum, messages and process are ignored.
class RecordingClient : public ClientAbstract
{
public:
    void setSpectrumRx(float*, int) override {}
    void setAudio(Complex* data, int count) override
    {
        audio += count;
        last = data[count - 1];
    }
    void setSmeter(double value) override { dbm = value; }
    void writeMessage(const QString&) override {}
    void process() override {}
    qint64 audio = 0;
    Complex last;
    double dbm = 0.0;
};

class TestDoubles : public ::testing::Test
{
protected:
    // Runs once for the whole suite. The environment is set before any plug-in loads, so the
    // device plug-in sees two devices, RX1 with two rates and TRX1, and a failing-open serial that
    // matches neither of them. Each plug-in is initialised against the shared Bridge and kept for
    // teardown.
    static void SetUpTestSuite()
    {
        qputenv("VALKOR_TESTDEVICE_DEVICES",
            R"([{"serial": "RX1", "rates": [48000, 96000]}, {"serial": "TRX1", "type": 1, "rx": 2}])");
        qputenv("VALKOR_TESTDEVICE_FAIL_OPEN", "BROKEN");
        for (const char* file : {"libtestdevice.so", "libtestdsp.so", "libtestcodec.so"}) {
            PluginAbstract* plugin = loadPlugin(file);
            // A fatal assert returns from SetUpTestSuite, so one missing file leaves every later
            // plug-in unloaded and uninitialised.
            ASSERT_NE(plugin, nullptr) << file;
            plugin->initialize(*Bridge::instance());
            plugins().append(plugin);
        }
    }
    // Finalises the plug-ins in load order. The plug-in objects themselves are not deleted here.
    static void TearDownTestSuite()
    {
        for (PluginAbstract* plugin : plugins())
            plugin->finalize();
        plugins().clear();
    }
    // A function-local static, so the list exists on first use without a separate static member
    // definition.
    static QList<PluginAbstract*>& plugins()
    {
        static QList<PluginAbstract*> list;
        return list;
    }

    // Does a linear search of the device manager's list by serial. It returns nullptr when nothing
    // matches, as for BROKEN, which the environment names but no device carries.
    SdrDeviceInfoAbstract* record(const QString& serial)
    {
        for (SdrDeviceInfoAbstract* found : DeviceManager::instance()->devices()) {
            if (found->serial() == serial)
                return found;
        }
        return nullptr;
    }

    // A bound device as the host binds it: driver, engine with one receiver, channel.
    // The driver goes first, so its stream never writes into a channel already gone.
    struct Bound {
        // Declared first so it is destroyed last: members die in reverse order, and that puts the
        // driver before the channel.
        std::unique_ptr<DspChannelAbstract> channel;
        // Not owned by Bound; it is the DspManager's engine and is never deleted here.
        SondrelAbstract* engine = nullptr;
        std::unique_ptr<SdrDriverAbstract> driver;
    };
    // When the device is missing, it records a failure and returns an empty Bound, whose null
    // driver the tests catch with ASSERT_TRUE. Otherwise it gives the driver its engine before
    // open and sets one receiver and one transmitter after it. Starting the driver and attaching
    // the channel are left to each test.
    Bound bind(const QString& serial)
    {
        Bound bound;
        SdrDeviceInfoAbstract* info = record(serial);
        EXPECT_NE(info, nullptr);
        if (!info)
            return bound;
        bound.driver.reset(DeviceManager::instance()->createDriver(info));
        bound.engine = DspManager::instance()->sondrel();
        bound.channel.reset(DspManager::instance()->createDspChannel());
        bound.driver->setDsp(*bound.engine);
        EXPECT_TRUE(bound.driver->open());
        bound.engine->setReceivers(1);
        bound.engine->setTransmitters(1);
        return bound;
    }
};

TEST_F(TestDoubles, DriverStreamsAToneAtTheChosenRate)
{
    Bound bound = bind("RX1");
    ASSERT_TRUE(bound.driver);
    EXPECT_EQ(bound.driver->info()->serial(), "RX1");
    EXPECT_EQ(bound.driver->info()->sampleRates(), (QVector<float>{48000.0f, 96000.0f}));

    // With these arguments the channel's source rate reads 96000, the second entry of RX1's rate
    // list.
    bound.driver->start(1, 1); // 96 kHz
    // The channel is attached after start and still picks up the running rate.
    bound.engine->addChannel(bound.channel.get(), 0);
    EXPECT_EQ(bound.channel->srcSampleRate(), 96000.0);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(400);
    bound.driver->stop();
    // The measured time, not the nominal 400 ms, is the divisor, so a late wake-up does not skew
    // the rate check.
    const double seconds = clock.elapsed() / 1000.0;

    RingBuffer<Complex>* ring = bound.channel->srcBuffer();
    const unsigned int count = ring->readCount();
    // For example, 400 ms at 96000 gives about 38400 samples, which is 192 blocks. The 35% margin
    // absorbs timer pacing.
    EXPECT_EQ(count % 200, 0u) << "whole blocks of 200";
    EXPECT_NEAR(count / seconds, 96000.0, 96000.0 * 0.35);
    std::vector<Complex> samples(count);
    ring->read(samples.data(), count);
    // Sums each sample times the conjugate of the previous one. The angle of the sum is the mean
    // phase step per sample, and step / 2π × 96000 is the tone's offset. A 10 kHz tone steps 2π ×
    // 10000 / 96000 ≈ 0.654 rad.
    std::complex<double> turn = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        turn += std::complex<double>(samples[i].re, samples[i].im) * std::conj(std::complex<double>(samples[i - 1].re, samples[i - 1].im));
    EXPECT_NEAR(std::arg(turn) / (2 * M_PI) * 96000.0, 10000.0, 50.0) << "tone offset";
    EXPECT_FALSE(bound.engine->isOpen()) << "stop closes the engine";
}

TEST_F(TestDoubles, ChannelTurnsIqIntoAudioAtTheAudioRate)
{
    Bound bound = bind("RX1");
    ASSERT_TRUE(bound.driver);
    bound.driver->start(0, 1);
    bound.engine->addChannel(bound.channel.get(), 0);
    // Opening the channel on the client is what lets process() push audio and the S-meter into it.
    RecordingClient client;
    bound.channel->open(&client);
    QElapsedTimer clock;
    clock.start();
    // Calls process() about once a millisecond for 300 ms, so the ring never holds much. The
    // expected audio rate is 48000 per second.
    while (clock.elapsed() < 300) {
        bound.channel->process();
        QTest::qWait(1);
    }
    bound.driver->stop();
    // One last process after stop drains whatever the ring still holds.
    bound.channel->process();
    EXPECT_NEAR(client.audio / (clock.elapsed() / 1000.0), 48000.0, 48000.0 * 0.35);
    // A tone of amplitude 0.5 has power 0.25, and 10·log10(0.25) ≈ -6.02. The expected reading is
    // 10 below that, about -16.02.
    EXPECT_NEAR(client.dbm, 10.0 * std::log10(0.25) - 10.0, 1.0) << "power of a 0.5 tone";
}

TEST_F(TestDoubles, TransceiverPullsTransmitIqAndReportsTelemetryWhileTransmitting)
{
    Bound bound = bind("TRX1");
    ASSERT_TRUE(bound.driver);
    // Atomic because the lambda, connected without a context object, runs in whichever thread
    // emits the signal.
    std::atomic<int> power{0};
    QObject::connect(bound.driver.get(), &SdrDriverAbstract::txPowerChanged, [&](float) { ++power; });
    bound.driver->start(0, 1);
    QTest::qWait(250);
    // No power reports arrive while the device only receives.
    EXPECT_EQ(power.load(), 0);
    EXPECT_TRUE(bound.driver->setTx(0, true, 7100000.0));
    QTest::qWait(350);
    bound.driver->stop();
    // The 350 ms of transmitting must bring at least two power reports. Transmitter index 2 is
    // then refused.
    EXPECT_GE(power.load(), 2);
    EXPECT_FALSE(bound.driver->setTx(2, true, 7100000.0));
}

TEST_F(TestDoubles, DriverCanFailToOpenOrStopByItself)
{
    // Set before this driver is created, so this RX1 driver cannot open.
    qputenv("VALKOR_TESTDEVICE_FAIL_OPEN", "RX1");
    {
        SdrDeviceInfoAbstract* info = record("RX1");
        ASSERT_NE(info, nullptr);
        std::unique_ptr<SdrDriverAbstract> driver(DeviceManager::instance()->createDriver(info));
        driver->setDsp(*DspManager::instance()->sondrel());
        EXPECT_FALSE(driver->open());
        EXPECT_FALSE(driver->isOpen());
    }
    // Cleared again because bind expects open to succeed.
    qputenv("VALKOR_TESTDEVICE_FAIL_OPEN", "");
    // Set only around this bind and removed right after it, so no other driver in the suite is
    // created under it.
    qputenv("VALKOR_TESTDEVICE_STOP_AFTER_MS", "100");
    Bound bound = bind("RX1");
    qunsetenv("VALKOR_TESTDEVICE_STOP_AFTER_MS");
    std::atomic<int> stopped{0};
    QObject::connect(bound.driver.get(), &SdrDriverAbstract::stoped, [&] { ++stopped; });
    bound.driver->start(0, 1);
    QTest::qWait(400);
    // Exactly one stop signal comes from the driver stopping by itself, about 100 ms into the 400
    // ms wait.
    EXPECT_EQ(stopped.load(), 1);
    bound.driver->stop();
}

TEST_F(TestDoubles, DriverKeepsWhatSetParamGave)
{
    Bound bound = bind("RX1");
    ASSERT_TRUE(bound.driver);
    // The first object sits under the TestDevice key. The second, under Other, must change
    // nothing, so preamp stays 2. Oscillator 1 was never set, so its 14100000 comes from what the
    // driver already held.
    bound.driver->setParam(QJsonObject{{"TestDevice", QJsonObject{{"osc", QJsonObject{{"0", 3500000.0}}}, {"preamp", 2}}}});
    bound.driver->setParam(QJsonObject{{"Other", QJsonObject{{"preamp", 1}}}});
    const QJsonObject param = bound.driver->param();
    EXPECT_EQ(param.value("osc").toObject().value("0").toDouble(), 3500000.0);
    EXPECT_EQ(param.value("osc").toObject().value("1").toDouble(), 14100000.0);
    EXPECT_EQ(param.value("preamp").toInt(), 2);
}

TEST_F(TestDoubles, CodecCoresRoundTripTheirPackets)
{
    // The manager picks its core from a lossy Opus info, and owner is passed as the core's parent.
    CodecInfo opus("Opus", CodecInfoAbstract::Lossy);
    QObject owner;
    CodecCoreAbstract* core = CodecManager::instance()->create(&opus, &owner);
    ASSERT_NE(core, nullptr);
    EXPECT_FALSE(core->enable());
    std::vector<Complex> audio(480, Complex{0.5, -0.5});
    std::vector<quint8> packet(1920);
    int length = 0;
    ASSERT_TRUE(core->process16s(audio.data(), packet.data(), 480, length));
    // A block of 480 samples encodes to 35 bytes, written here as 3 + 2 * 16.
    EXPECT_EQ(length, 3 + 2 * 16);
    std::vector<Complex> decoded(480);
    int samples = 0;
    ASSERT_TRUE(core->decode16s(packet.data(), decoded.data(), length, samples));
    EXPECT_EQ(samples, 480);
    // The packet carries a marker for the format that made it, so the 32-bit float decoder refuses
    // a 16-bit packet.
    EXPECT_FALSE(core->decode32f(packet.data(), decoded.data(), length, samples)) << "other marker";
    // 2881 samples are refused where 480 were accepted.
    EXPECT_FALSE(core->process32f(audio.data(), packet.data(), 2881, length));
}

} // namespace
