/*
 * Tests the Sondrel plugin through QPluginLoader: first its embedded JSON metadata, then a life
 * cycle in which initialize registers one DSP factory with the bridge's manager and finalize takes
 * it back. FakeBridge returns null for every manager except a FakeDspManager, which keeps added
 * factories in dsps and removed ones in removed so the test can inspect both.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>

#include <memory>

#include "bridgeabstract.h"
#include "dspabstract.h"
#include "dspchannelabstract.h"
#include "dspmanagerabstract.h"
#include "messagecatcher.h"
#include "pluginabstract.h"
#include "sondrelabstract.h"

namespace {

// Keeps registrations in order; sondrel() and createDspChannel() forward to the first registered
// factory and return null when none is registered.
class FakeDspManager : public DspManagerAbstract
{
public:
    void addDsp(std::shared_ptr<DspAbstract> dsp) override { dsps.push_back(dsp); }
    void removeDsp(std::shared_ptr<DspAbstract> dsp) override
    {
        removed.push_back(dsp);
        // Erase-remove drops every entry equal to dsp, while removed keeps a reference for the
        // test to compare after finalize.
        dsps.erase(std::remove(dsps.begin(), dsps.end(), dsp), dsps.end());
    }
    SondrelAbstract* sondrel() override { return dsps.empty() ? nullptr : dsps.front()->create(); }
    DspChannelAbstract* createDspChannel() override { return dsps.empty() ? nullptr : dsps.front()->createChannel(); }

    std::vector<std::shared_ptr<DspAbstract>> dsps;
    std::vector<std::shared_ptr<DspAbstract>> removed;
};

class FakeBridge : public BridgeAbstract
{
public:
    GuiManagerAbstract* guiManager() override { return nullptr; }
    DeviceManagerAbstract* deviceManager() override { return nullptr; }
    CodecManagerAbstract* codecManager() override { return nullptr; }
    NetworkManagerAbstract* networkManager() override { return nullptr; }
    DspManagerAbstract* dspManager() override { return &manager; }
    SettingsAbstract* settings() override { return nullptr; }
    ControlAbstract* control() override { return nullptr; }
    void setQuitApp() override {}

    FakeDspManager manager;
};

} // namespace

TEST(SondrelPlugin, MetadataWithoutLoading)
{
    // metaData() reads the embedded JSON without loading the library or creating the plugin
    // object.
    QPluginLoader loader(QStringLiteral(VALKOR_SONDREL_PLUGIN));
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "Norlund.plugin");
    EXPECT_EQ(meta.value("className").toString(), "SondrelInterface");
    const QJsonObject own = meta.value("MetaData").toObject();
    EXPECT_EQ(own.value("name").toString(), "Sondrel");
    EXPECT_EQ(own.value("version").toString(), "1.0.0");
    EXPECT_EQ(own.value("dependencies").toArray(), QJsonArray());
}

TEST(SondrelPlugin, RegistersItsFactoryAndTakesItBack)
{
    QPluginLoader loader(QStringLiteral(VALKOR_SONDREL_PLUGIN));
    PluginAbstract* plugin = qobject_cast<PluginAbstract*>(loader.instance());
    ASSERT_NE(plugin, nullptr) << loader.errorString().toStdString();

    MessageCatcher messages;
    // Before initialize there is no bridge, so finalize only warns.
    plugin->finalize();
    EXPECT_TRUE(warnsWith(messages.last(), "virtual void SondrelInterface::finalize()", "Pointer pBridge is null"));

    FakeBridge bridge;
    plugin->initialize(bridge);
    ASSERT_EQ(bridge.manager.dsps.size(), 1u);
    std::shared_ptr<DspAbstract> factory = bridge.manager.dsps.front();

    SondrelAbstract* engine = factory->create();
    ASSERT_NE(engine, nullptr);
    // Engines are parented to the factory, and each create() returns a new one.
    EXPECT_EQ(engine->parent(), factory.get());
    EXPECT_NE(factory->create(), engine);
    DspChannelAbstract* channel = factory->createChannel();
    ASSERT_NE(channel, nullptr);
    // Channels have no parent and start in AM with Slow AGC; the caller deletes them.
    EXPECT_EQ(channel->parent(), nullptr);
    EXPECT_EQ(channel->modulation(), DspChannelAbstract::AM);
    EXPECT_EQ(channel->agcMode(), DspChannelAbstract::Slow);
    delete channel;

    plugin->finalize();
    EXPECT_TRUE(bridge.manager.dsps.empty());
    ASSERT_EQ(bridge.manager.removed.size(), 1u);
    EXPECT_EQ(bridge.manager.removed.front(), factory);
    // Clearing removed leaves the local pointer as the only reference, which use_count then
    // checks.
    bridge.manager.removed.clear();
    // The manager's reference was the last besides this one: the engines go with it.
    EXPECT_EQ(factory.use_count(), 1);
    factory.reset();

    messages.clear();
    // A second finalize finds the bridge gone and warns again.
    plugin->finalize();
    EXPECT_TRUE(warnsWith(messages.last(), "virtual void SondrelInterface::finalize()", "Pointer pBridge is null"));
}
