/*
 * Tests the device, codec and DSP registries. Each refusal must log one warning made of the
 * method's signature, a line number and a fixed text, and must change nothing.
 * DeviceManager::devices() asks every registered family to search, waits a fixed time in the event
 * loop for answers, and drops repeated serial and address pairs, keeping the first family's
 * record. A call made while a search is waiting gets the last finished result at once. The codec
 * and DSP registries are also called from many threads together to check that their lists stay
 * consistent.
 */
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "codecmanager.h"
#include "devicemanager.h"
#include "dspmanager.h"
#include "fakes.h"
#include "messagecatcher.h"

namespace {

// Turns each record into "serial@address", in order, so that whole result lists can be compared in
// one step.
QStringList serialsAt(const QList<SdrDeviceInfoAbstract*>& records)
{
    QStringList out;
    for (SdrDeviceInfoAbstract* record : records)
        out << record->serial() + "@" + record->address().toString();
    return out;
}

// "<signature> <line> <message>" with any line number.
void expectWarning(const MessageCatcher& catcher, const QString& signature, const QString& message)
{
    // Exactly one warning must have been logged. It must be the signature, a space, any line
    // number, a space and the text, with both parts escaped so that parentheses and '*' match
    // literally.
    const QStringList warnings = catcher.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1) << warnings.join(" | ").toStdString();
    const QRegularExpression form("^" + QRegularExpression::escape(signature) + " \\d+ "
        + QRegularExpression::escape(message) + "$");
    EXPECT_TRUE(form.match(warnings.first()).hasMatch()) << warnings.first().toStdString();
}

TEST(DeviceManager, RefusalsWarnWithTheirTextsAndChangeNothing)
{
    DeviceManager manager;
    FakeFamily family("M", {{"S1", "10.0.0.1"}});
    const QString add = "virtual void DeviceManager::addDevice(SdrDeviceAbstract*)";
    const QString remove = "virtual void DeviceManager::removeDevice(SdrDeviceAbstract*)";
    {
        MessageCatcher catcher;
        manager.addDevice(nullptr);
        expectWarning(catcher, add, "Pointer pDevice is null");
    }
    manager.addDevice(&family);
    {
        MessageCatcher catcher;
        manager.addDevice(&family);
        expectWarning(catcher, add, "pDevice is already exist in list");
    }
    {
        MessageCatcher catcher;
        manager.removeDevice(nullptr);
        expectWarning(catcher, remove, "Pointer pDevice is null");
    }
    FakeFamily stranger("X", {});
    {
        MessageCatcher catcher;
        manager.removeDevice(&stranger);
        expectWarning(catcher, remove, "pDevice is not exist in list");
    }
    EXPECT_EQ(manager.devices().size(), 1);
    EXPECT_EQ(family.searches, 1) << "registered once";
    manager.removeDevice(&family);
    EXPECT_TRUE(manager.devices().isEmpty());
}

// Trace: A gives S1@.1 and S2@.2, and its second S2@.2 is dropped. B's S1@.1 repeats A's record
// and is dropped, while S1@.9 and S3@.1 differ in address or serial and stay. That leaves four
// records, with A's kept first.
TEST(DeviceManager, SearchDropsDuplicatesOfSerialAndAddressKeepingTheFirstFamilys)
{
    DeviceManager manager;
    FakeFamily first("A", {{"S1", "10.0.0.1"}, {"S2", "10.0.0.2"}, {"S2", "10.0.0.2"}});
    FakeFamily second("B", {{"S1", "10.0.0.1"}, {"S1", "10.0.0.9"}, {"S3", "10.0.0.1"}});
    manager.addDevice(&first);
    manager.addDevice(&second);

    const QList<SdrDeviceInfoAbstract*> found = manager.devices();
    EXPECT_EQ(serialsAt(found), (QStringList{"S1@10.0.0.1", "S2@10.0.0.2", "S1@10.0.0.9", "S3@10.0.0.1"}));
    EXPECT_EQ(found.first()->model(), "A");
    EXPECT_EQ(found.at(2)->model(), "B");
}

// The third argument is the answer delay in ms. The 100 ms family answers inside the search wait
// and the 600 ms family only after it, so only S1 is returned.
TEST(DeviceManager, SearchWaitsHalfASecondForAnswersThroughTheEventLoop)
{
    DeviceManager manager;
    FakeFamily prompt("A", {{"S1", "10.0.0.1"}}, 100);
    FakeFamily late("B", {{"S2", "10.0.0.2"}}, 600);
    manager.addDevice(&prompt);
    manager.addDevice(&late);

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(serialsAt(manager.devices()), QStringList{"S1@10.0.0.1"});
    // A coarse timer may end the wait up to 5 % early; the late family is missed either way.
    EXPECT_GE(clock.elapsed(), DeviceManager::SearchTimeMs * 95 / 100 - 1);
    // Once devices() has returned, the manager no longer reports a search in progress.
    EXPECT_FALSE(manager.isBusy());
}

// A search asked for while another waits cannot wait for it: it gets what the last
// finished search found, without the records their family has deleted since.
TEST(DeviceManager, NestedSearchAnswersAtOnceWithTheLastLiveResult)
{
    DeviceManager manager;
    FakeFamily family("A", {{"S1", "10.0.0.1"}});
    manager.addDevice(&family);
    const QList<SdrDeviceInfoAbstract*> before = manager.devices();
    ASSERT_EQ(before.size(), 1);

    // Keeps its records across searches, so they are still alive during the next one.
    class KeepingFamily : public FakeFamily
    {
    public:
        using FakeFamily::FakeFamily;
        // Fills its records only on the first search, so the records it returned earlier stay
        // alive while the next search runs.
        void searchAll() override
        {
            ++searches;
            if (deviceList().isEmpty())
                fill();
        }
    } keeping("K", {{"K1", "10.0.0.5"}});
    manager.addDevice(&keeping);
    ASSERT_EQ(manager.devices().size(), 2);

    QList<SdrDeviceInfoAbstract*> nested;
    bool nestedRan = false;
    MessageCatcher catcher;
    QElapsedTimer clock;
    // When the plain family's search starts, a nested devices() call is queued 50 ms later. It
    // runs inside the outer search's event-loop wait.
    family.onSearch = [&] {
        QTimer::singleShot(50, [&] {
            clock.start();
            nested = manager.devices();
            nestedRan = true;
            // The nested call must return well under the search time, so it cannot have started a
            // wait of its own.
            EXPECT_LT(clock.elapsed(), DeviceManager::SearchTimeMs / 2) << "answered without a wait";
        });
    };
    const QList<SdrDeviceInfoAbstract*> outer = manager.devices();
    ASSERT_TRUE(nestedRan);
    // The last result held S1 and K1. The plain family deleted S1 when the outer search started,
    // so only K1 may come back.
    EXPECT_EQ(serialsAt(nested), QStringList{"K1@10.0.0.5"}) << "S1 of the last result was deleted by its family";
    EXPECT_EQ(outer.size(), 2);
    // The nested call logs exactly one debug line from devices().
    ASSERT_EQ(catcher.texts(QtDebugMsg).size(), 1);
    EXPECT_TRUE(catcher.texts(QtDebugMsg).first().startsWith("virtual QList<SdrDeviceInfoAbstract*> DeviceManager::devices()"));
    // keeping is declared after manager and so is destroyed first; removing it here leaves the
    // manager with no pointer to it.
    manager.removeDevice(&keeping);
}

// A null record gives no driver. A record is built by a registered family of its model, checked in
// registration order, and a model no family has gives null. The driver has no parent, so the
// caller owns it, which the unique_ptr here does.
TEST(DeviceManager, CreateDriverAsksTheFamiliesInRegistrationOrder)
{
    DeviceManager manager;
    FakeFamily a("A", {}), b("B", {}), alsoB("B", {});
    manager.addDevice(&a);
    manager.addDevice(&b);
    manager.addDevice(&alsoB);
    EXPECT_EQ(manager.createDriver(nullptr), nullptr);

    FakeRecord recordB("B", "S", "10.0.0.1"), recordC("C", "S", "10.0.0.1");
    std::unique_ptr<SdrDriverAbstract> driver(manager.createDriver(&recordB));
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(static_cast<FakeDriver*>(driver.get())->maker, "B");
    EXPECT_EQ(driver->parent(), nullptr);
    EXPECT_EQ(manager.createDriver(&recordC), nullptr);
}

// The codec registry refuses null pointers, repeated adds and unknown removals the same way, each
// with its own warning text.
TEST(CodecManager, RefusalsWarnWithTheirTexts)
{
    CodecManager manager;
    FakeCodec codec("Opus"), other("Other");
    const QString add = "virtual void CodecManager::addCodec(CodecAbstract*)";
    const QString remove = "virtual void CodecManager::removeCodec(CodecAbstract*)";
    {
        MessageCatcher catcher;
        manager.addCodec(nullptr);
        expectWarning(catcher, add, "Pointer pCodec is null");
    }
    manager.addCodec(&codec);
    {
        MessageCatcher catcher;
        manager.addCodec(&codec);
        expectWarning(catcher, add, "pCodec is already exist in list");
    }
    {
        MessageCatcher catcher;
        manager.removeCodec(nullptr);
        expectWarning(catcher, remove, "Pointer pCodec is null");
    }
    {
        MessageCatcher catcher;
        manager.removeCodec(&other);
        expectWarning(catcher, remove, "pCodec is not exist in list");
    }
    EXPECT_EQ(manager.codecs().size(), 1);
}

// codecs() lists each registered codec's info pointer in registration order, two codecs with the
// same name included. create() uses the first codec that accepts the requested info and parents
// the new core to the given client; an unknown name or a null info gives null.
TEST(CodecManager, ListsDescriptionsAndCreatesFromTheFirstAcceptingCodec)
{
    CodecManager manager;
    FakeCodec pcm("Pcm"), opus("Opus"), opus2("Opus");
    manager.addCodec(&pcm);
    manager.addCodec(&opus);
    manager.addCodec(&opus2);
    const QList<CodecInfoAbstract*> infos = manager.codecs();
    ASSERT_EQ(infos.size(), 3);
    EXPECT_EQ(infos.at(0), pcm.info());
    EXPECT_EQ(infos.at(1), opus.info());

    QObject client;
    CodecInfo wanted("Opus", CodecInfoAbstract::Lossy);
    CodecCoreAbstract* core = manager.create(&wanted, &client);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->parent(), &client);
    CodecInfo unknown("Flac", CodecInfoAbstract::Lossless);
    EXPECT_EQ(manager.create(&unknown, &client), nullptr);
    EXPECT_EQ(manager.create(nullptr, &client), nullptr);
}

// Client worker threads ask for codec lists and channels at the same time.
TEST(Registries, WorkerThreadCallsRunConcurrently)
{
    // Eight threads each list codecs, create and delete a codec core, and create a DSP channel
    // 2000 times while nothing else changes the registries.
    CodecManager codecs;
    FakeCodec a("A"), b("B");
    codecs.addCodec(&a);
    codecs.addCodec(&b);
    DspManager dsps;
    auto dsp = std::make_shared<FakeDsp>();
    dsps.addDsp(dsp);

    // Wrong lists are counted instead of asserted inside the threads, since a failed assertion
    // there would not stop the test.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            CodecInfo info("B", CodecInfoAbstract::Lossy);
            for (int i = 0; i < 2000; ++i) {
                const QList<CodecInfoAbstract*> list = codecs.codecs();
                if (list.size() != 2 || list.at(0) != a.info() || list.at(1) != b.info())
                    ++wrong;
                // The core has no parent here, so deleting it directly is the only cleanup it
                // gets.
                delete codecs.create(&info, nullptr);
                dsps.createDspChannel();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Every channel request reached the one factory: 8 × 2000 = 16000.
    EXPECT_EQ(dsp->channels.load(), 8 * 2000);
}

// Empty registry: both calls give null. Only the first registered factory is ever asked, and
// sondrel() builds a new engine on every call. addDsp accepts first twice, so the list is [first,
// second, first] and use_count is 3: the local pointer plus two entries. removeDsp drops one entry
// by identity. Removing first leaves [second, first], so second is asked, and removing second then
// leaves first's duplicate entry.
TEST(DspManager, OnlyTheFirstFactoryIsAskedAndRemovalGoesByIdentity)
{
    DspManager manager;
    EXPECT_EQ(manager.sondrel(), nullptr);
    EXPECT_EQ(manager.createDspChannel(), nullptr);

    auto first = std::make_shared<FakeDsp>();
    auto second = std::make_shared<FakeDsp>();
    manager.addDsp(first);
    manager.addDsp(second);
    manager.addDsp(first); // no duplicate test
    manager.sondrel();
    manager.sondrel();
    manager.createDspChannel();
    EXPECT_EQ(first->engines.load(), 2) << "a new engine on every call";
    EXPECT_EQ(first->channels.load(), 1);
    EXPECT_EQ(second->engines.load(), 0);
    EXPECT_EQ(first.use_count(), 3) << "the registry shares ownership";

    manager.removeDsp(first);
    manager.sondrel();
    EXPECT_EQ(second->engines.load(), 1);
    manager.removeDsp(second);
    manager.sondrel();
    EXPECT_EQ(first->engines.load(), 3) << "the duplicate entry remains";

    const QString add = "virtual void DspManager::addDsp(std::shared_ptr<DspAbstract>)";
    const QString remove = "virtual void DspManager::removeDsp(std::shared_ptr<DspAbstract>)";
    {
        MessageCatcher catcher;
        manager.addDsp(nullptr);
        expectWarning(catcher, add, "Get pDsp pointer is null");
    }
    {
        MessageCatcher catcher;
        manager.removeDsp(nullptr);
        expectWarning(catcher, remove, "Get pDsp pointer is null");
    }
    {
        MessageCatcher catcher;
        // A new pointer that was never added is refused with the "not contained" warning.
        manager.removeDsp(std::make_shared<FakeDsp>());
        expectWarning(catcher, remove, "List don't contain pDsp pointer");
    }
}

} // namespace
