/*
 * Loads the Opus plug-in library from OPUS_PLUGIN_PATH with QPluginLoader and checks, through the
 * interface classes only, its metadata and the life the host gives it. FakeBridge hands out only a
 * FakeCodecManager, which records every codec the plug-in adds or removes; every other manager is
 * null. The lifecycle test keeps a fixed order: finalize before initialize, then initialize, then
 * codec and core calls, then finalize twice. QPointer guards show when objects are deleted, and
 * LogCapture collects the warnings each step must or must not give.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QPointer>

#include <cmath>
#include <vector>

#include "bridgeabstract.h"
#include "codecabstract.h"
#include "codeccoreabstract.h"
#include "codecinfo.h"
#include "codecmanagerabstract.h"
#include "logcapture.h"
#include "pluginabstract.h"

namespace {

// Records each codec passed to addCodec and removeCodec, in call order, so a test can compare the
// two lists; it lists no codecs and creates no cores itself.
class FakeCodecManager : public CodecManagerAbstract
{
public:
    void addCodec(CodecAbstract* codec) override { added << codec; }
    void removeCodec(CodecAbstract* codec) override { removed << codec; }
    QList<CodecInfoAbstract*> codecs() override { return {}; }
    CodecCoreAbstract* create(CodecInfoAbstract*, QObject*) override { return nullptr; }

    QList<CodecAbstract*> added;
    QList<CodecAbstract*> removed;
};

// Only codecManager returns an object, so initialize can register its codec but finds no other
// host service.
class FakeBridge : public BridgeAbstract
{
public:
    GuiManagerAbstract* guiManager() override { return nullptr; }
    DeviceManagerAbstract* deviceManager() override { return nullptr; }
    CodecManagerAbstract* codecManager() override { return &manager; }
    NetworkManagerAbstract* networkManager() override { return nullptr; }
    DspManagerAbstract* dspManager() override { return nullptr; }
    SettingsAbstract* settings() override { return nullptr; }
    ControlAbstract* control() override { return nullptr; }
    void setQuitApp() override {}

    FakeCodecManager manager;
};

// The function signature the plug-in puts in front of its finalize warnings; both finalize checks
// build the expected message from it.
const char* const kFinalize = "virtual void OpusInterface::finalize()";

} // namespace

TEST(OpusPlugin, MetadataNamesTheInterfaceClassAndVersion)
{
    // metaData reads the embedded JSON without loading the library, so this test needs no load.
    QPluginLoader loader(QStringLiteral(OPUS_PLUGIN_PATH));
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "Norlund.plugin");
    EXPECT_EQ(meta.value("className").toString(), "OpusInterface");
    const QJsonObject expected{{"dependencies", QJsonArray()}, {"name", "Opus"}, {"version", "1.0.0"}};
    EXPECT_EQ(meta.value("MetaData").toObject(), expected);
}

// The whole life the host gives the plug-in, across the library boundary: every
// object is reached through the contract's interface classes only.
TEST(OpusPlugin, LifecycleThroughTheContract)
{
    QPluginLoader loader(QStringLiteral(OPUS_PLUGIN_PATH));
    ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
    PluginAbstract* plugin = qobject_cast<PluginAbstract*>(loader.instance());
    ASSERT_NE(plugin, nullptr);
    // The interface id must be accepted by qt_metacast as well as by the metadata's IID field.
    EXPECT_TRUE(plugin->qt_metacast("Norlund.plugin"));

    LogCapture log;
    // finalize before initialize has no bridge yet and must only warn.
    plugin->finalize();
    EXPECT_EQ(log.warnings(), QStringList{QString(kFinalize) + " pBridge is nullptr"});
    log.clear();

    FakeBridge bridge;
    plugin->initialize(bridge);
    ASSERT_EQ(bridge.manager.added.size(), 1);
    CodecAbstract* codec = qobject_cast<CodecAbstract*>(bridge.manager.added.first());
    ASSERT_NE(codec, nullptr);
    // Watches the codec so the final finalize can be shown to delete it.
    QPointer<CodecAbstract> codecAlive(codec);

    CodecInfoAbstract* info = codec->info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name(), "Opus");
    EXPECT_EQ(info->type(), CodecInfoAbstract::Lossy);
    // The info object is a child of the codec, so it lives and dies with it.
    EXPECT_EQ(info->parent(), codec);

    CodecInfo opus("Opus", CodecInfoAbstract::Lossy);
    CodecInfo lossless("Opus", CodecInfoAbstract::Lossless);
    CodecInfo lower("opus", CodecInfoAbstract::Lossy);
    // check compares both name and type: the name match is case-sensitive ("opus" fails), a
    // Lossless type fails, and a null info gives the single warning checked below.
    EXPECT_TRUE(codec->check(&opus));
    EXPECT_TRUE(codec->check(info));
    EXPECT_FALSE(codec->check(&lossless));
    EXPECT_FALSE(codec->check(&lower));
    EXPECT_FALSE(codec->check(nullptr));
    EXPECT_EQ(log.warnings(), QStringList{"virtual bool OpusCodec::check(CodecInfoAbstract*) Info is nullptr"});

    // Two cores of one codec are independent: a frame coded on a fresh core gives
    // the same packet whatever the other core has done before.
    auto* client = new QObject;
    CodecCoreAbstract* a = qobject_cast<CodecCoreAbstract*>(codec->create(client));
    CodecCoreAbstract* b = qobject_cast<CodecCoreAbstract*>(codec->create(client));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->parent(), client);
    // 480 stereo samples, the real part one channel and the imaginary part the other, each at
    // amplitude 0.5.
    std::vector<Complex> frame(480);
    for (int i = 0; i < 480; ++i)
        frame[std::size_t(i)] = Complex{0.5 * std::sin(0.1 * i), 0.5 * std::cos(0.07 * i)};
    auto encode = [&](CodecCoreAbstract* core) {
        // 1920 bytes is 480 samples × 2 channels × 2 bytes, the size of the raw 16-bit frame.
        std::vector<quint8> packet(1920);
        int len = 0;
        EXPECT_TRUE(core->process16s(frame.data(), packet.data(), 480, len));
        return QByteArray(reinterpret_cast<char*>(packet.data()), len);
    };
    const QByteArray first = encode(a);
    // The same frame coded twice on one core gives different packets, because the encoder keeps
    // state between calls.
    EXPECT_NE(encode(a), first);  // the encoder carries history from frame to frame
    QByteArray fromB = encode(b);
    EXPECT_EQ(fromB, first);      // ... but not from one core to another
    std::vector<Complex> out(480);
    int outLen = 0;
    // Decoding b's packet on core a must give back a full 480-sample frame.
    ASSERT_TRUE(a->decode32f(reinterpret_cast<quint8*>(fromB.data()), out.data(), fromB.size(), outLen));
    EXPECT_EQ(outLen, 480);
    EXPECT_FALSE(a->enable());
    EXPECT_EQ(a->param().value("Opus").toObject().value("TypeApp").toString(), "AUDIO");

    QPointer<CodecCoreAbstract> coreAlive(a);
    // The cores are children of client, so deleting client deletes them.
    delete client;
    EXPECT_TRUE(coreAlive.isNull());

    plugin->finalize();
    // finalize removes exactly the codecs it added, in the same order, and deletes the codec.
    EXPECT_EQ(bridge.manager.removed, bridge.manager.added);
    EXPECT_TRUE(codecAlive.isNull());
    log.clear();
    // A second finalize finds no codec left and warns instead of removing again.
    plugin->finalize();
    EXPECT_EQ(log.warnings(), QStringList{QString(kFinalize) + " pOpusCodec is nullptr"});
}
