/*
 * Loads a separately built plug-in with QPluginLoader and drives it through small fakes of every
 * host interface, gathered in FakeBridge. SetUp calls initialize(bridge), during which the plug-in
 * registers one device family, DSP, codec and GUI with the fake managers and writes the host's
 * answers into the "roundtrip" settings group. The tests read that group, inspect the public
 * members in which the fakes record calls, and call the registered objects directly. TearDown
 * finalizes, unless a test already did and cleared plugin, and then unloads.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QPluginLoader>
#include <QSignalSpy>
#include <memory>

#include "bridgeabstract.h"
#include "clientabstract.h"
#include "codecabstract.h"
#include "codeccoreabstract.h"
#include "codecinfo.h"
#include "codecmanagerabstract.h"
#include "controlabstract.h"
#include "devicemanagerabstract.h"
#include "dspabstract.h"
#include "dspchannelabstract.h"
#include "dspmanagerabstract.h"
#include "guiabstract.h"
#include "guimanagerabstract.h"
#include "networkmanagerabstract.h"
#include "pluginabstract.h"
#include "sdrdeviceabstract.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"
#include "sdrhardwareabstract.h"
#include "settingsabstract.h"
#include "smartbufferevent.h"
#include "sondrelabstract.h"

// The host half of the round trip: small fakes of every host-side interface, handed to
// a real plug-in file loaded with QPluginLoader. The plug-in is compiled separately and
// links the same contract library; every call crosses the library boundary.

namespace {

// Groups live in one JSON object. syncs counts calls, and the plug-in is expected to sync exactly
// once by the end of finalize.
class FakeSettings : public SettingsAbstract
{
public:
    void setSettings(const QString& key, const QJsonObject& group) override { groups[key] = group; }
    QJsonObject settings(const QString& key) const override { return groups.value(key).toObject(); }
    void sync() override { ++syncs; }
    QJsonObject groups;
    int syncs = 0;
};

class FakeHardware : public SdrHardwareAbstract
{
public:
    bool addChannel(int, ClientAbstract*) override { return false; }
    bool removeChannel(ClientAbstract*) override { return false; }
    QString serial() const override { return "HW-9"; }
    void setStop() override {}
    QString model() const override { return "Host"; }
    QString address() const override { return "127.0.0.9"; }
    quint16 port() const override { return 4242; }
    quint32 ipMaster() const override { return 0; }
    bool isHasMaster() const override { return false; }
    AccessType accessType() const override { return Device; }
    quint8 clientCount() const override { return 1; }
    bool isTransceiver() const override { return true; }
    QVector<float> sampleRates() const override { return {1.f, 2.f, 3.f}; }
    QVector<int> preampList() const override { return {0, 20}; }
};

class FakeControl : public ControlAbstract
{
public:
    void addClient(qintptr) override {}
    void setStart() override { ++starts; }
    bool setStop() override { return true; }
    QString devicesList(SdrHardwareAbstract::AccessType type) const override
    {
        // The access type is written as its integer, so "list:2;" in the report means the plug-in
        // asked with Device, whose value is 2.
        return QStringLiteral("list:%1;").arg(int(type));
    }
    QList<SdrHardwareAbstract*> sdrHardware() override { return {&hardware}; }
    FakeHardware hardware;
    int starts = 0;
};

class FakeNetwork : public NetworkManagerAbstract
{
public:
    // Port 0 means closed. setOpen always succeeds and keeps the port, so a test can read the
    // plug-in's port from m_port.
    bool isOpen() const override { return m_port != 0; }
    bool setOpen(quint16 port) override
    {
        m_port = port;
        return true;
    }
    void setClose() override { m_port = 0; }
    quint16 m_port = 0;
};

class FakeGuiManager : public GuiManagerAbstract
{
public:
    void addGui(GuiAbstract* gui) override
    {
        guis.append(gui);
        // Each state change is recorded and answered true; the plug-in's GUI gets that return
        // value from emitting the signal.
        connect(gui, &GuiAbstract::stateChanged, this, [this](bool enable, ushort port) {
            states.append({enable, port});
            return true;
        });
        // The search is answered with whatever found holds, which one test fills before showing
        // the GUI.
        connect(gui, &GuiAbstract::searchChanged, this, [this]() { return found; });
    }
    void removeGui(GuiAbstract* gui) override
    {
        guis.removeAll(gui);
        // Drops every connection from this GUI to the fake, so later emissions are no longer
        // recorded.
        disconnect(gui, nullptr, this, nullptr);
    }
    // With no GUI these are fixed fallbacks; otherwise the newest GUI answers, which is how
    // threadNum 6 in the report comes from the plug-in's GUI.
    int threadNum() const override { return guis.isEmpty() ? 4 : guis.last()->threadNum(); }
    uint centralFreq() const override { return guis.isEmpty() ? 7125000u : guis.last()->centralFreq(); }
    QList<GuiAbstract*> guis;
    QList<QPair<bool, ushort>> states;
    QList<SdrDeviceInfoAbstract*> found;
};

class FakeDeviceManager : public DeviceManagerAbstract
{
public:
    void addDevice(SdrDeviceAbstract* d) override { families.append(d); }
    void removeDevice(SdrDeviceAbstract* d) override { families.removeAll(d); }
    SdrDriverAbstract* createDriver(SdrDeviceInfoAbstract* info) override
    {
        // The first family whose check accepts info makes the driver; nullptr when none does.
        for (SdrDeviceAbstract* f : families)
            if (f->check(info))
                return f->create(info);
        return nullptr;
    }
    QList<SdrDeviceInfoAbstract*> devices() override
    {
        QList<SdrDeviceInfoAbstract*> all;
        for (SdrDeviceAbstract* f : families) {
            // Each family searches before it is listed, so a family's deviceList stays empty until
            // devices() or searchAll() runs.
            f->searchAll();
            all += f->deviceList();
        }
        return all;
    }
    QList<SdrDeviceAbstract*> families;
};

class FakeDspManager : public DspManagerAbstract
{
public:
    void addDsp(std::shared_ptr<DspAbstract> dsp) override { dsps.push_back(dsp); }
    void removeDsp(std::shared_ptr<DspAbstract> dsp) override
    {
        // Entries are matched by pointer, so the same shared object that was added must be passed
        // back.
        dsps.erase(std::remove(dsps.begin(), dsps.end(), dsp), dsps.end());
    }
    // Every call makes a new engine from the first DSP; nullptr when no DSP is registered.
    SondrelAbstract* sondrel() override { return dsps.empty() ? nullptr : dsps.front()->create(); }
    DspChannelAbstract* createDspChannel() override
    {
        return dsps.empty() ? nullptr : dsps.front()->createChannel();
    }
    std::vector<std::shared_ptr<DspAbstract>> dsps;
};

class FakeCodecManager : public CodecManagerAbstract
{
public:
    void addCodec(CodecAbstract* c) override { codecList.append(c); }
    void removeCodec(CodecAbstract* c) override { codecList.removeAll(c); }
    QList<CodecInfoAbstract*> codecs() override
    {
        QList<CodecInfoAbstract*> infos;
        for (CodecAbstract* c : codecList)
            infos.append(c->info());
        return infos;
    }
    // Codecs are tried in registration order and the parent is passed through to the one that
    // accepts info.
    CodecCoreAbstract* create(CodecInfoAbstract* info, QObject* parent) override
    {
        for (CodecAbstract* c : codecList)
            if (c->check(info))
                return c->create(parent);
        return nullptr;
    }
    QList<CodecAbstract*> codecList;
};

// All fakes are members, so they live exactly as long as the fixture, and every getter returns the
// same object.
class FakeBridge : public BridgeAbstract
{
public:
    GuiManagerAbstract* guiManager() override { return &gui; }
    DeviceManagerAbstract* deviceManager() override { return &device; }
    CodecManagerAbstract* codecManager() override { return &codec; }
    NetworkManagerAbstract* networkManager() override { return &network; }
    DspManagerAbstract* dspManager() override { return &dsp; }
    SettingsAbstract* settings() override { return &store; }
    ControlAbstract* control() override { return &control_; }
    void setQuitApp() override { ++quits; }

    FakeGuiManager gui;
    FakeDeviceManager device;
    FakeCodecManager codec;
    FakeNetwork network;
    FakeDspManager dsp;
    FakeSettings store;
    FakeControl control_;
    int quits = 0;
};

class FakeClient : public ClientAbstract
{
public:
    // The samples are copied, so the client keeps them after the caller's buffer changes.
    void setSpectrumRx(float* data, int count) override { spectrum.assign(data, data + count); }
    void setAudio(Complex* data, int count) override { audio.assign(data, data + count); }
    void setSmeter(double dbm) override { smeter = dbm; }
    void writeMessage(const QString& message) override { messages.append(message); }
    void process() override {}
    std::vector<float> spectrum;
    std::vector<Complex> audio;
    double smeter = 0;
    QStringList messages;
};

QString pluginPath()
{
    // The path is fixed at build time through the ROUNDTRIP_PLUGIN_PATH macro.
    return QStringLiteral(ROUNDTRIP_PLUGIN_PATH);
}

class PluginRoundTrip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        loader.setFileName(pluginPath());
        // A failed ASSERT in SetUp skips the test body; errorString() explains why the load
        // failed.
        ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
        plugin = qobject_cast<PluginAbstract*>(loader.instance());
        ASSERT_NE(plugin, nullptr);
        // initialize runs before each test body, so each test starts with freshly registered
        // objects.
        plugin->initialize(bridge);
    }
    void TearDown() override
    {
        // plugin is nullptr when a test has already finalized, which keeps finalize from running
        // twice.
        if (plugin)
            plugin->finalize();
        loader.unload(); // deletes the root object, and with it what the plug-in made
    }

    QPluginLoader loader;
    FakeBridge bridge;
    PluginAbstract* plugin = nullptr;
};

} // namespace

TEST(PluginMetadata, ReadsWithoutLoading)
{
    // metaData() reads the embedded JSON without loading the library.
    QPluginLoader loader(pluginPath());
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "Norlund.plugin");
    EXPECT_EQ(meta.value("className").toString(), "RoundTripInterface");
    const QJsonObject data = meta.value("MetaData").toObject();
    // QJsonObject keeps its keys sorted, so this list is alphabetical whatever order the file
    // uses.
    EXPECT_EQ(data.keys(), (QStringList{"dependencies", "name", "version"}));
    EXPECT_EQ(data.value("version").toString(), "1.0.0");
    EXPECT_EQ(data.value("dependencies").toArray().size(), 0);
}

TEST_F(PluginRoundTrip, RootObjectAnswersTheInterfaceId)
{
    QObject* root = loader.instance();
    // qt_metacast answers with the object for its class name and for every interface id it
    // declares, and nullptr for any other name.
    EXPECT_EQ(root->qt_metacast("Norlund.plugin"), root);
    EXPECT_EQ(root->qt_metacast("PluginAbstract"), root);
    EXPECT_EQ(root->qt_metacast("RoundTripInterface"), root);
    EXPECT_EQ(root->qt_metacast("SomethingElse"), nullptr);
}

TEST_F(PluginRoundTrip, PluginCallsEveryHostService)
{
    // The plug-in registered exactly one object with each manager during initialize.
    ASSERT_EQ(bridge.device.families.size(), 1);
    ASSERT_EQ(bridge.dsp.dsps.size(), 1u);
    ASSERT_EQ(bridge.codec.codecList.size(), 1);
    ASSERT_EQ(bridge.gui.guis.size(), 1);
    EXPECT_NE(qobject_cast<SdrDeviceAbstract*>(bridge.device.families[0]), nullptr);
    EXPECT_NE(qobject_cast<DspAbstract*>(bridge.dsp.dsps[0].get()), nullptr);
    EXPECT_NE(qobject_cast<CodecAbstract*>(bridge.codec.codecList[0]), nullptr);
    EXPECT_NE(qobject_cast<GuiAbstract*>(bridge.gui.guis[0]), nullptr);

    // The plug-in wrote this group during initialize, from what the fake services returned.
    const QJsonObject report = bridge.store.settings("roundtrip");
    EXPECT_EQ(report["threadNum"].toInt(), 6) << "the GUI manager asked the plug-in's GUI";
    EXPECT_EQ(report["centralFreq"].toDouble(), 14074000.0);
    EXPECT_FALSE(report["listening"].toBool());
    EXPECT_TRUE(report["opened"].toBool());
    EXPECT_EQ(bridge.network.m_port, 6060);
    EXPECT_EQ(report["devicesList"].toString(), "list:2;");
    EXPECT_EQ(report["codecs"].toInt(), 1);
    EXPECT_EQ(report["channelFromManager"].toInt(), int(DspChannelAbstract::AM));
    const QJsonArray hw = report["hardware"].toArray().at(0).toArray();
    const QJsonArray expected{"HW-9", "Host", "127.0.0.9", 4242, 0.0, false, 2, 1, true, 3, 20};
    EXPECT_EQ(hw, expected);
    // The plug-in set the device names through the bridge during initialize.
    EXPECT_EQ(bridge.devicesName, (QJsonObject{{"RT-0001", "Bench"}}));

    // Finalizing here lets the test check that all four registrations were removed and the
    // settings synced once; clearing plugin stops TearDown from finalizing again.
    plugin->finalize();
    plugin = nullptr;
    EXPECT_TRUE(bridge.device.families.isEmpty());
    EXPECT_TRUE(bridge.dsp.dsps.empty());
    EXPECT_TRUE(bridge.codec.codecList.isEmpty());
    EXPECT_TRUE(bridge.gui.guis.isEmpty());
    EXPECT_EQ(bridge.store.syncs, 1);
}

TEST_F(PluginRoundTrip, GuiSignalsCarryTheHostsAnswersBack)
{
    GuiAbstract* gui = bridge.gui.guis.value(0);
    ASSERT_NE(gui, nullptr);
    auto* family = bridge.device.families[0];
    family->searchAll();
    // found is filled before show(), so the plug-in's search is answered with this one device.
    bridge.gui.found = family->deviceList();
    // Showing the GUI makes the plug-in start, stop and search; two states are recorded, enabled
    // and then disabled, both on port 5050.
    gui->show();
    const QJsonObject report = bridge.store.settings("roundtrip");
    EXPECT_TRUE(report["started"].toBool());
    EXPECT_TRUE(report["stopped"].toBool());
    EXPECT_EQ(report["found"].toArray(), (QJsonArray{"RT-0001"}));
    ASSERT_EQ(bridge.gui.states.size(), 2);
    EXPECT_EQ(bridge.gui.states[0], qMakePair(true, ushort(5050)));
    EXPECT_EQ(bridge.gui.states[1], qMakePair(false, ushort(5050)));

    // Hiding the GUI emits quitChanged, which reaches setQuitApp once through this connection.
    QObject::connect(gui, &GuiAbstract::quitChanged, &bridge, &BridgeAbstract::setQuitApp);
    gui->hide();
    EXPECT_EQ(bridge.quits, 1);
}

TEST_F(PluginRoundTrip, DeviceFamilyRecordAndDriver)
{
    SdrDeviceAbstract* family = bridge.device.families[0];
    EXPECT_TRUE(family->deviceList().isEmpty());
    // devices() triggers the search, after which the family lists one device.
    const QList<SdrDeviceInfoAbstract*> found = bridge.device.devices();
    ASSERT_EQ(found.size(), 1);
    SdrDeviceInfoAbstract* info = found[0];
    EXPECT_EQ(info->model(), "RoundTrip");
    EXPECT_EQ(info->type(), SdrDeviceInfoAbstract::Transceiver);
    EXPECT_EQ(info->serial(), "RT-0001");
    EXPECT_EQ(info->address(), QHostAddress("127.0.0.7"));
    EXPECT_EQ(info->port(), 50001);
    EXPECT_EQ(info->rxCount(), 2);
    EXPECT_EQ(info->sampleRates(), (QVector<float>{48000.f, 96000.f}));
    EXPECT_EQ(info->preampList(), (QVector<int>{-20, 0, 10}));
    // A null info is refused and creates nothing.
    EXPECT_FALSE(family->check(nullptr));
    EXPECT_EQ(family->create(nullptr), nullptr);

    std::unique_ptr<SdrDriverAbstract> driver(bridge.device.createDriver(info));
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<SondrelAbstract> engine(bridge.dsp.sondrel());
    ASSERT_NE(engine, nullptr);
    // The parent is cleared because the unique_ptr deletes the engine itself.
    engine->setParent(nullptr);
    // open() fails until an engine is set with setDsp().
    EXPECT_FALSE(driver->open()) << "needs an engine first";
    driver->setDsp(*engine);
    EXPECT_TRUE(driver->open());
    EXPECT_TRUE(driver->isOpen());
    driver->start(1, 1);
    EXPECT_TRUE(driver->isStart());
    EXPECT_TRUE(engine->isOpen());
    EXPECT_EQ(engine->srcSampleRate(0), 96000.0 - 1);
    driver->setParam(QJsonObject{{"RoundTrip", QJsonObject{{"preamp", 2}}}});
    SdrDriverAbstract::CwParam cw;
    cw.wpm = 25;
    driver->setCwParam(cw);
    // The spies exist before the calls below, so they catch the power and SWR that the driver
    // emits.
    QSignalSpy power(driver.get(), &SdrDriverAbstract::txPowerChanged);
    QSignalSpy swr(driver.get(), &SdrDriverAbstract::txSwrChanged);
    EXPECT_TRUE(driver->setTx(1, true, 7.1e6));
    EXPECT_FALSE(driver->setTxTone(0, false, 3.5e6));
    driver->setDrive(1, 0.25f);
    driver->setCwKeyer(true);
    driver->setCwDashDot(false, true);
    ASSERT_EQ(power.count(), 1);
    EXPECT_FLOAT_EQ(power[0][0].toFloat(), 12.5f);
    EXPECT_FLOAT_EQ(swr[0][0].toFloat(), 1.5f);
    const QJsonObject p = driver->param();
    EXPECT_EQ(p["start"].toArray(), (QJsonArray{1, 1}));
    EXPECT_EQ(p["last"].toObject()["RoundTrip"].toObject()["preamp"].toInt(), 2);
    // These are the nine CwParam fields in declaration order: the defaults pinned in the contract
    // test, except wpm, which is now 25.
    EXPECT_EQ(p["cw"].toArray(), (QJsonArray{true, false, true, false, 10, 25, 700, 7, 60}));
    EXPECT_EQ(p["tx"].toArray(), (QJsonArray{1, true, 7.1e6}));
    EXPECT_EQ(p["tone"].toArray(), (QJsonArray{0, false, 3.5e6}));
    EXPECT_EQ(p["drive"].toArray(), (QJsonArray{1, 0.25}));
    EXPECT_TRUE(p["key"].toBool());
    EXPECT_EQ(p["dashdot"].toArray(), (QJsonArray{false, true}));
    EXPECT_EQ(driver->info()->serial(), "RT-0001");
    driver->stop();
    EXPECT_FALSE(driver->isStart());
    driver->close();
    EXPECT_FALSE(driver->isOpen());
}

TEST_F(PluginRoundTrip, EngineAndChannelCarrySamplesToAClient)
{
    SondrelAbstract* engine = bridge.dsp.sondrel();
    ASSERT_NE(engine, nullptr);
    // A channel made from the first registered DSP, owned by this test.
    std::unique_ptr<DspChannelAbstract> channel(bridge.dsp.createDspChannel());
    ASSERT_NE(channel, nullptr);

    engine->setNoiseBlancer(true, 0);
    engine->setReceivers(2);
    engine->setTransmitters(1);
    EXPECT_EQ(engine->receivers(), 2);
    EXPECT_EQ(engine->transmitters(), 1);
    engine->setSrcSampleRate(1, 192000);
    EXPECT_EQ(engine->srcSampleRate(2), 192001.0 + 2000);
    engine->setDstSampleRate(1, 48000);
    EXPECT_EQ(engine->dstSampleRate(0), 47999.0);
    engine->setTxSampleRate(39062.5);
    EXPECT_EQ(engine->txSampleRate(), 39062.5);
    engine->setSpectrumSize(16384);
    EXPECT_EQ(engine->spectrumSize(), 16384);
    engine->setCwPitch(650);
    QSignalSpy spectrumSignal(engine, &SondrelAbstract::spectrumRxChanged);
    float spectrum[4];
    engine->readSpectrumRx(1, spectrum, 4);
    EXPECT_EQ(spectrum[3], 13.f);
    EXPECT_EQ(spectrumSignal.count(), 1);
    EXPECT_FALSE(engine->callbackBs(nullptr, 0, 0));

    channel->setSrcSampleRate(192000);
    channel->setDstSampleRate(48000);
    channel->setTxSampleRate(39062.5);
    channel->setModulation(DspChannelAbstract::USB);
    channel->setAgcGainMinimum(-10);
    channel->setAgcGainMaximum(90);
    channel->setAgcEnable(true);
    channel->setAgcMode(DspChannelAbstract::Fast);
    channel->setAnfEnable(true);
    channel->setVolume(-6);
    channel->setHeterodyne(1500);
    channel->setFilter(300, 2700);
    channel->setCwPitch(600);
    channel->setTxBuffering(200);
    EXPECT_EQ(channel->srcSampleRate(), 192000.0);
    EXPECT_EQ(channel->dstSampleRate(), 48000.0);
    EXPECT_EQ(channel->txSampleRate(), 39062.5);
    EXPECT_EQ(channel->modulation(), DspChannelAbstract::USB);
    EXPECT_EQ(channel->agcGainMinimum(), -10.0);
    EXPECT_EQ(channel->agcGainMaximum(), 90.0);
    EXPECT_TRUE(channel->agcEnable());
    EXPECT_EQ(channel->agcMode(), DspChannelAbstract::Fast);
    EXPECT_TRUE(channel->anfEnable());
    EXPECT_EQ(channel->volume(), -6.0);
    EXPECT_EQ(channel->heterodyne(), 1500.0);
    EXPECT_EQ(channel->filterLow(), 300.0);
    EXPECT_EQ(channel->filterHigh(), 2700.0);
    EXPECT_EQ(channel->cwPitch(), 600.0);
    EXPECT_NE(channel->iqBuffer(), nullptr);
    EXPECT_EQ(channel->iqBuffer()->size(), 4096u);

    FakeClient client;
    // The channel has to be opened with a client before process() has anywhere to deliver.
    channel->open(&client);
    EXPECT_TRUE(channel->isOpen());
    engine->addChannel(channel.get(), 1);
    engine->open();
    Complex block[3] = {{1, 2}, {3, 4}, {5, 6}};
    // Receiver 0 has no channel and is refused; receiver 1, where the channel was added, accepts
    // and fills its source buffer with the 3 samples.
    EXPECT_FALSE(engine->callbackRx(block, nullptr, 3, 0));
    EXPECT_TRUE(engine->callbackRx(block, nullptr, 3, 1));
    EXPECT_EQ(channel->srcBuffer()->readCount(), 3u);
    // process() hands the client the audio, the S-meter, a message with the buffering value and
    // the spectrum.
    channel->process();
    ASSERT_EQ(client.audio.size(), 3u);
    EXPECT_EQ(client.audio[2].im, 6.0);
    EXPECT_EQ(client.smeter, -73.0);
    EXPECT_EQ(client.messages, QStringList{"txbuf:200;"});
    EXPECT_EQ(client.spectrum, (std::vector<float>{1.f, 2.f, 3.f}));

    // A host-side buffer replaces the channel's destination, so the test can count what
    // writeToDst() puts in and see clearTx() empty it.
    SmartBufferEvent tx(16);
    channel->setDstBuffer(&tx);
    EXPECT_EQ(channel->dstBuffer(), &tx);
    channel->writeToDst(block, 3);
    EXPECT_EQ(tx.readCount(), 3u);
    channel->clearTx();
    EXPECT_EQ(tx.readCount(), 0u);
    Complex out[2];
    EXPECT_TRUE(engine->callbackTx(nullptr, out, 2, 1));
    EXPECT_EQ(out[1].re, 1.0);
    EXPECT_EQ(out[1].im, 1.0);

    // Repeating remove or close reports false once there is nothing left to do.
    EXPECT_TRUE(engine->removeChannel(channel.get()));
    EXPECT_FALSE(engine->removeChannel(channel.get()));
    EXPECT_TRUE(engine->close());
    EXPECT_FALSE(engine->close());
    channel->close();
    EXPECT_FALSE(channel->isOpen());
}

TEST_F(PluginRoundTrip, CodecCoreRoundTrip)
{
    const QList<CodecInfoAbstract*> infos = bridge.codec.codecs();
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0]->name(), "RoundTripCodec");
    EXPECT_EQ(infos[0]->type(), CodecInfoAbstract::Lossless);

    // The name matches but the type does not, so check() refuses it and nothing is created.
    CodecInfo wrongType("RoundTripCodec", CodecInfoAbstract::Lossy);
    QObject owner;
    EXPECT_EQ(bridge.codec.create(&wrongType, &owner), nullptr);
    CodecInfo asked("RoundTripCodec", CodecInfoAbstract::Lossless);
    CodecCoreAbstract* core = bridge.codec.create(&asked, &owner);
    ASSERT_NE(core, nullptr);
    // The core is parented to owner, which deletes it when the test ends.
    EXPECT_EQ(core->parent(), &owner);
    EXPECT_FALSE(core->enable());
    core->setEnable(true);
    EXPECT_TRUE(core->enable());
    core->setParam(QJsonObject{{"X", QJsonObject{{"Bitrate", 1}}}});
    EXPECT_EQ(core->param()["X"].toObject()["Bitrate"].toInt(), 1);

    Complex samples[2] = {{10, 0}, {20, 0}};
    quint8 bytes[2];
    int produced = -1;
    EXPECT_TRUE(core->process32f(samples, bytes, 2, produced));
    EXPECT_EQ(produced, 2);
    EXPECT_EQ(bytes[1], 21);
    EXPECT_TRUE(core->process16s(samples, bytes, 2, produced));
    EXPECT_EQ(bytes[0], 12);
    Complex decoded[2];
    EXPECT_TRUE(core->decode32f(bytes, decoded, 2, produced));
    EXPECT_EQ(decoded[1].im, -22.0);
    // A zero count is refused and reports 0 produced.
    EXPECT_FALSE(core->decode16s(bytes, decoded, 0, produced));
    EXPECT_EQ(produced, 0);
}
