// The device factory and the plug-in file as the host meets them.
#include <QPluginLoader>

#include <gtest/gtest.h>

#include <memory>

#include "bridgeabstract.h"
#include "devicemanagerabstract.h"
#include "fakebridge.h"
#include "fakeengine.h"
#include "logcatcher.h"
#include "pluginabstract.h"
#include "quilloncontrol.h"
#include "sdrdeviceinfo.h"
#include "sdrquillon.h"

namespace {

// Records the factories that a plug-in adds and removes, so a test can count them; the other calls
// return nothing.
class Registry : public DeviceManagerAbstract
{
public:
    void addDevice(SdrDeviceAbstract* d) override { factories << d; }
    void removeDevice(SdrDeviceAbstract* d) override { factories.removeAll(d); }
    SdrDriverAbstract* createDriver(SdrDeviceInfoAbstract*) override { return nullptr; }
    QList<SdrDeviceInfoAbstract*> devices() override { return {}; }
    QList<SdrDeviceAbstract*> factories;
};

// Gives a plug-in only the device manager; every other manager is null.
class Host : public BridgeAbstract
{
public:
    GuiManagerAbstract* guiManager() override { return nullptr; }
    DeviceManagerAbstract* deviceManager() override { return &registry; }
    CodecManagerAbstract* codecManager() override { return nullptr; }
    NetworkManagerAbstract* networkManager() override { return nullptr; }
    DspManagerAbstract* dspManager() override { return nullptr; }
    SettingsAbstract* settings() override { return nullptr; }
    ControlAbstract* control() override { return nullptr; }
    void setQuitApp() override {}
    Registry registry;
};

TEST(SdrQuillonTest, SearchListsEachReceiver)
{
    // Of these three fake devices, only "B" with description "other" is expected to be left out;
    // "FT232H" and "Quillon" are both taken as receivers.
    FakeBridge::reset({{"KRV02A1", "FT232H"}, {"B", "other"}, {"q7", "Quillon"}});
    SdrQuillon factory;
    EXPECT_TRUE(factory.deviceList().isEmpty());
    factory.searchAll();
    const QList<SdrDeviceInfoAbstract*> list = factory.deviceList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0]->serial(), "KRV02A1");
    // The serial "q7" is expected to be reported in upper case.
    EXPECT_EQ(list[1]->serial(), "Q7");
    for (SdrDeviceInfoAbstract* r : list) {
        EXPECT_EQ(r->model(), "Quillon");
        EXPECT_EQ(r->type(), SdrDeviceInfoAbstract::Receiver);
        EXPECT_EQ(r->address(), QHostAddress(QHostAddress::Any));
        EXPECT_EQ(r->port(), 0);
        EXPECT_EQ(r->rxCount(), 1);
        EXPECT_EQ(r->sampleRates(),
                  (QVector<float>{48000, 96000, 192000, 384000, 768000, 1536000, 1920000, 2560000, 3072000}));
        EXPECT_EQ(r->preampList(), (QVector<int>{-30, -20, -10, 0, 6}));
    }
    // An unplugged bridge no longer shows up on the next search.
    fakeftdi_set("KRV02A1", "unplug", 1);
    factory.searchAll();
    ASSERT_EQ(factory.deviceList().size(), 1);
    EXPECT_EQ(factory.deviceList()[0]->serial(), "Q7");
}

TEST(SdrQuillonTest, ChecksAndCreatesOnlyItsModel)
{
    LogCatcher log;
    SdrQuillon factory;
    SdrDeviceInfo other("FerrowDDC", SdrDeviceInfoAbstract::Receiver, "X", QHostAddress::Any, 0, 1, {}, {});
    SdrDeviceInfo mine("Quillon", SdrDeviceInfoAbstract::Receiver, "Q1", QHostAddress::Any, 0, 1, {48000}, {});
    EXPECT_FALSE(factory.check(&other));
    EXPECT_FALSE(factory.check(nullptr));
    EXPECT_TRUE(factory.check(&mine));
    EXPECT_EQ(factory.create(&other), nullptr);
    EXPECT_EQ(factory.create(nullptr), nullptr);
    // These counts cover all four refused calls together, so the two null calls between them log
    // the null message twice and the two calls with the other model log one line.
    EXPECT_EQ(log.count("Recieve info is not Quillon"), 1);
    EXPECT_EQ(log.count("Recieve pointer info is null"), 2);
    std::unique_ptr<SdrDriverAbstract> driver(factory.create(&mine));
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->info()->serial(), "Q1");
    EXPECT_EQ(driver->info()->preampList(), (QVector<int>{-30, -20, -10, 0, 6}));
    // The driver has no parent, so the unique_ptr is its only owner.
    EXPECT_EQ(driver->parent(), nullptr);
}

TEST(QuillonPluginTest, RegistersOneFactory)
{
    FakeBridge::reset({{"KRV02P1", "Quillon"}});
    // Loads the built plug-in file; its metadata can be read before any instance is made.
    QPluginLoader loader(QUILLON_PLUGIN_PATH);
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "Norlund.plugin");
    EXPECT_EQ(meta.value("className").toString(), "QuillonInterface");
    EXPECT_EQ(meta.value("MetaData").toObject().value("name").toString(), "Quillon");
    auto* plugin = qobject_cast<PluginAbstract*>(loader.instance());
    ASSERT_TRUE(plugin) << loader.errorString().toStdString();

    LogCatcher log;
    // finalize before initialize only logs that the bridge pointer is null.
    plugin->finalize();
    EXPECT_EQ(log.count("Pointer pBridge is null"), 1);

    Host host;
    plugin->initialize(host);
    ASSERT_EQ(host.registry.factories.size(), 1);
    SdrDeviceAbstract* factory = host.registry.factories[0];
    // The plug-in file runs against the same fake bridge.
    factory->searchAll();
    ASSERT_EQ(factory->deviceList().size(), 1);
    EXPECT_EQ(factory->deviceList()[0]->serial(), "KRV02P1");

    plugin->initialize(host); // a second call replaces the factory
    EXPECT_EQ(host.registry.factories.size(), 1);
    plugin->finalize();
    EXPECT_TRUE(host.registry.factories.isEmpty());
    // A second finalize finds no factory left and logs that pointer as null.
    plugin->finalize();
    EXPECT_EQ(log.count("Pointer pSdrFerrowM is null"), 1);
}

} // namespace
