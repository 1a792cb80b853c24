// The firmware updater and the boot-loader commands against the simulated device's
// boot loader (valkorsim.trxboot) in the test LAN. The device's restart pauses are
// shortened; everything else runs as on a real device.
#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "bootloader.h"
#include "fakeengine.h"
#include "transceivercontrol.h"
#include "trxfixture.h"
#include "updater.h"

namespace {
// MCU flash image size in bytes: 0x70000 is 458752, which is 448 blocks of 1024 bytes.
constexpr int McuSize = 0x70000;

// Reads a file or Qt resource whole; a file that fails to open gives an empty array.
QByteArray resource(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The simulated device gets a boot loader, the updater and boot loader get short pauses, and every
// firmware progress signal is logged as a (step, progress) pair.
class UpdaterSim : public TrxFixture
{
protected:
    void SetUp() override
    {
        TrxFixture::SetUp();
        // Installing with boot true gives the simulated device its boot loader; setup fails unless
        // the simulator answers ok.
        ASSERT_TRUE(sim->command({{"cmd", "install"}, {"boot", true}}).value("ok").toBool());
        quick.settleMs = 20;
        quick.stepMs = 10;
        // Long enough for a busy simulator to switch modes.
        quick.bootEntryMs = 400;
        quick.bootExitMs = 400;
        updater.setPauses(quick);
        boot.setRestartPauses(quick.bootEntryMs, quick.bootExitMs);
        // DirectConnection runs the lambda in the emitting thread at the moment the signal is
        // sent, without waiting for this thread's event loop.
        QObject::connect(&updater, &Updater::firmware, &updater,
                         [this](uint step, uint progress) { progressLog.append({step, progress}); },
                         Qt::DirectConnection);
    }
    void TearDown() override
    {
        // Waits for the update thread to finish before the base fixture destroys the device that
        // thread uses.
        updater.wait();
        TrxFixture::TearDown();
    }
    QJsonObject report() { return sim->command({{"cmd", "boot"}}); }
    // Runs an update to its end; true when it reported done.
    bool run(QSignalSpy& done, QSignalSpy& failed)
    {
        // Polls for up to 600 × 50 ms = 30 s while events are processed, then waits up to 10 s for
        // the updater thread. The result is true only for exactly one done signal and no failure.
        EXPECT_EQ(updater.begin(Updater::Always, QHostAddress("10.77.0.2"), port), Ok);
        for (int i = 0; i < 600 && done.isEmpty() && failed.isEmpty(); ++i)
            QTest::qWait(50);
        updater.wait(10000);
        return done.count() == 1 && failed.isEmpty();
    }

    Updater::Pauses quick;
    Updater updater{device.get()};
    BootLoader boot{*device};
    QList<std::pair<uint, uint>> progressLog;
};
} // namespace

TEST_F(UpdaterSim, WritesBothImagesAndBringsTheDeviceBack)
{
    QSignalSpy done(&updater, &Updater::firmwareDone);
    QSignalSpy failed(&updater, &Updater::firmwareFailure);
    ASSERT_TRUE(run(done, failed));

    const QJsonObject r = report();
    EXPECT_TRUE(r.value("erased").toBool());
    // 448 blocks of 1024 bytes exactly fill McuSize.
    EXPECT_EQ(r.value("flash_blocks").toInt(), 448);
    EXPECT_TRUE(r.value("flash_crc_ok").toBool()) << "the device's CRC check of the deciphered flash";
    const QByteArray mcu = resource(":/firmware/firmware/mcu.mcu");
    ASSERT_EQ(mcu.size(), 5000);
    // The device hashes the image padded with zeros to McuSize minus 4 bytes: here the 5000-byte
    // image plus 453748 zero bytes.
    const QByteArray body = mcu + QByteArray(McuSize - 4 - mcu.size(), '\0');
    EXPECT_EQ(r.value("flash_body_sha256").toString().toLatin1(),
              QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    const QByteArray fpga = resource(":/firmware/firmware/fpga.fpg");
    EXPECT_EQ(r.value("pages").toInt(), 3);
    EXPECT_TRUE(r.value("pages_contiguous").toBool());
    const QByteArray pages = QByteArray::fromHex(r.value("pages_data").toString().toLatin1());
    // Three pages of 1056 bytes; the FPGA image fills the start and the rest of the last page
    // reads 0xFF.
    ASSERT_EQ(pages.size(), 3 * 1056);
    EXPECT_EQ(pages.left(fpga.size()), fpga);
    EXPECT_EQ(pages.mid(fpga.size()), QByteArray(3 * 1056 - fpga.size(), '\xFF'));
    const QJsonArray events = r.value("events").toArray();
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.first().toArray().at(0).toString(), "isBoot");
    EXPECT_EQ(events.last().toArray().at(0).toString(), "quit");

    // Progress: started, every MCU block in order (0 after the first, 99 after the
    // last), every FPGA page (share written before it), leaving boot mode.
    // A busy machine can make an attempt fail part-way; the update then starts over,
    // so the whole sequence is checked from the last attempt's first block.
    EXPECT_EQ(progressLog.first(), std::make_pair(0u, 0u));
    // The last attempt adds 448 block entries, 3 page entries and the leaving-boot entry. from is
    // the index of its first block entry, and at least the Started entry lies before it.
    const int from = progressLog.size() - (448 + 3 + 1);
    ASSERT_GE(from, 1);
    for (int k = 0; k < 448; ++k)
        ASSERT_EQ(progressLog[from + k], std::make_pair(1u, uint(k * 1024 * 100 / McuSize))) << k;
    EXPECT_EQ(progressLog[from + 447].second, 99u);
    EXPECT_EQ(progressLog[from + 448], std::make_pair(2u, 0u));
    EXPECT_EQ(progressLog[from + 449], std::make_pair(2u, 35u));
    EXPECT_EQ(progressLog[from + 450], std::make_pair(2u, 70u));
    EXPECT_EQ(progressLog.last(), std::make_pair(3u, 0u));

    // After the update, the normal firmware answers the information request again with the
    // profile's major version.
    KELD_HDR info;
    EXPECT_EQ(device->getInfo(&info), Ok) << "the firmware answers again";
    EXPECT_EQ(info.firmwareMajor, ModelProfile::firmwareMajor);
}

TEST_F(UpdaterSim, AnOpenControlUpdatesItsDeviceAndRelaysTheProgress)
{
    // The control owns its own updater, so the pauses are shortened on that updater and the
    // signals are watched on the control.
    FakeEngine engine;
    TransceiverControl control(&engine);
    control.updater()->setPauses(quick);
    QSignalSpy done(&control, &TransceiverAbstract::firmwareDone);
    QSignalSpy failed(&control, &TransceiverAbstract::firmwareFailure);
    QSignalSpy progress(&control, &TransceiverAbstract::firmware);
    ASSERT_EQ(control.open(QHostAddress("10.77.0.2"), port), Ok);
    ASSERT_EQ(control.firmwareUpdate(), Ok);
    for (int i = 0; i < 600 && done.isEmpty() && failed.isEmpty(); ++i)
        QTest::qWait(50);
    ASSERT_TRUE(control.updater()->wait(10000));
    EXPECT_EQ(done.count(), 1);
    EXPECT_TRUE(failed.isEmpty());
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first().at(0).toUInt(), uint(Updater::Started));
    EXPECT_EQ(progress.last().at(0).toUInt(), uint(Updater::LeavingBoot));
    const QJsonObject r = report();
    EXPECT_EQ(r.value("flash_blocks").toInt(), 448);
    // firmwareUpdate writes both images, unlike the IfOutdated update with the same minor version
    // further on.
    EXPECT_EQ(r.value("pages").toInt(), 3) << "an update on request writes both images";
    EXPECT_EQ(r.value("events").toArray().last().toArray().at(0).toString(), "quit");
}

TEST_F(UpdaterSim, ImagesMissingOrTooLargeEraseNothing)
{
    QTemporaryDir dir;
    const QString big = dir.filePath("big.mcu");
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(McuSize + 1, '\x5A'));
    file.close();
    const QString fpga = ":/firmware/firmware/fpga.fpg";
    const QString mcu = ":/firmware/firmware/mcu.mcu";
    // Each case gives a missing MCU image, an MCU image one byte over McuSize, or a missing FPGA
    // image; in none may anything reach the boot loader.
    const QString cases[][2] = {{dir.filePath("none.mcu"), fpga}, {big, fpga}, {mcu, dir.filePath("none.fpg")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0].toStdString() + " " + c[1].toStdString());
        QSignalSpy done(&updater, &Updater::firmwareDone);
        QSignalSpy failed(&updater, &Updater::firmwareFailure);
        updater.setImagePaths(c[0], c[1]);
        EXPECT_FALSE(run(done, failed));
        EXPECT_EQ(failed.count(), 1);
        EXPECT_FALSE(report().value("erased").toBool());
        // An empty event list means no boot-loader command arrived before the update stopped.
        EXPECT_TRUE(report().value("events").toArray().isEmpty()) << "the boot loader heard nothing";
    }
    // Progress stays empty across all three cases, so the images are checked before Started is
    // emitted.
    EXPECT_TRUE(progressLog.isEmpty());
}

TEST_F(UpdaterSim, DeviceSilentAfterLeavingTheBootLoaderIsAFailure)
{
    // Reinstalls the boot loader with the device silent after quit, so writing succeeds but the
    // firmware never answers again.
    ASSERT_TRUE(sim->command({{"cmd", "install"}, {"boot", true}, {"silent_after_quit", true}}).value("ok").toBool());
    QSignalSpy done(&updater, &Updater::firmwareDone);
    QSignalSpy failed(&updater, &Updater::firmwareFailure);
    EXPECT_FALSE(run(done, failed));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(done.isEmpty());
    EXPECT_TRUE(report().value("flash_crc_ok").toBool()) << "written, but the device never came back";
    // Step 3 with 0 is the leaving-boot progress, the last one reported before the failure.
    EXPECT_EQ(progressLog.last(), std::make_pair(3u, 0u));
}

TEST_F(UpdaterSim, UpToDateDeviceAndMinorVersionDecideWhatIsWritten)
{
    QSignalSpy done(&updater, &Updater::firmwareDone);
    QSignalSpy failed(&updater, &Updater::firmwareFailure);
    ASSERT_EQ(open(), Ok);
    // With the device's firmware equal to the profile's, IfOutdated returns Ok without starting a
    // thread or emitting anything.
    EXPECT_EQ(updater.begin(Updater::IfOutdated, QHostAddress("10.77.0.2"), port), Ok);
    EXPECT_FALSE(updater.isRunning());
    QTest::qWait(100);
    EXPECT_TRUE(done.isEmpty() && failed.isEmpty() && progressLog.isEmpty());

    // Same minor, other major: the MCU image alone.
    sim->set("firmware", QJsonArray{ModelProfile::firmwareMajor - 1, ModelProfile::firmwareMinor});
    EXPECT_EQ(updater.begin(Updater::IfOutdated, QHostAddress("10.77.0.2"), port), Ok);
    for (int i = 0; i < 600 && done.isEmpty() && failed.isEmpty(); ++i)
        QTest::qWait(50);
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(report().value("flash_blocks").toInt(), 448);
    EXPECT_EQ(report().value("pages").toInt(), 0);
}

TEST_F(UpdaterSim, BootLoaderCommandChecks)
{
    Updater closed(device.get());
    QSignalSpy anything(&closed, &Updater::firmware);
    // A null address is refused before any thread or signal.
    EXPECT_EQ(closed.begin(Updater::Always, QHostAddress(), port), NullAddress);
    EXPECT_FALSE(closed.isRunning());
    EXPECT_TRUE(anything.isEmpty());

    bool inBoot = true;
    // isBoot checks its pointer first, and bootErase needs an open link.
    EXPECT_EQ(boot.isBoot(nullptr), NullPointer);
    EXPECT_EQ(boot.bootErase(), NotOpen);
    ASSERT_EQ(open(), Ok);
    // With the link closed, isBoot opens it for the query and closes it again afterwards.
    device->close();
    EXPECT_EQ(boot.isBoot(&inBoot), Ok) << "opens the link for the query";
    EXPECT_FALSE(inBoot) << "the firmware does not answer the boot loader's query";
    EXPECT_FALSE(device->isOpen()) << "and closes it again";

    ASSERT_EQ(open(), Ok);
    sim->clear();
    QByteArray small(1000, '\0');
    QByteArray page(1024, '\0');
    // A 1000-byte flash block and a 1024-byte AT45D page are refused locally, so nothing reaches
    // the device.
    EXPECT_EQ(boot.bootWriteFlash(small, 0), WrongDataSize);
    EXPECT_EQ(boot.bootWriteAT45D(page, 0), WrongDataSize);
    EXPECT_TRUE(sim->received().isEmpty());

    EXPECT_EQ(boot.goToBoot(), Ok);
    EXPECT_EQ(boot.isBoot(&inBoot), Ok);
    EXPECT_TRUE(inBoot);
    EXPECT_EQ(boot.bootErase(), Ok);
    QByteArray block(1024, '\x11');
    // A busy simulator may answer after the time-out: ask again until it answers.
    int refused = NoAnswer;
    // Tries up to four times; only a NoAnswer result leads to another try.
    for (int i = 0; i < 4 && refused == NoAnswer; ++i)
        refused = boot.bootWriteFlash(block, 3);
    EXPECT_EQ(refused, Error) << "the loader refuses a block off its boundary";
    // Every request with command code 0x02 that reached the device is checked, re-sends included.
    const QVector<TrxSimulator::Datagram> writes = sim->received(0x02);
    ASSERT_FALSE(writes.isEmpty()); // a slow answer may bring a re-send
    for (const TrxSimulator::Datagram& write : writes) {
        // Each request is 1218 bytes: the first byte is the boot id, the block sits at offset 18,
        // and 176 bytes follow it.
        EXPECT_EQ(write.data.size(), 1218);
        EXPECT_EQ(quint8(write.data[0]), ModelProfile::bootId);
        EXPECT_EQ(write.data.mid(18, 1024), block);
    }
}
