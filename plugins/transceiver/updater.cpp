/*
 * Reads the firmware images, builds the flash content and drives a boot-loader update on a worker
 * thread. begin opens the device if needed, decides whether the FPGA image is written as well, and
 * starts the thread. run loads the images, then up to Attempts times enters the boot loader,
 * erases, writes the microcontroller blocks and, when chosen, the DataFlash pages. Results come
 * out only through the signals.
 */
#include "updater.h"

#include <QFile>
#include <QtEndian>

#include <cstring>

#include "crc32.h"
#include "device.h"
#include "rc6.h"

namespace {
// A null array means failure and a non-null one success, even for an empty file, so loadImages
// checks isNull alone; limit caps the file size in bytes.
QByteArray readImage(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Can not read firmware image" << path;
        return QByteArray();
    }
    if (file.size() > limit) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Firmware image" << path << "is larger than the flash:" << file.size();
        return QByteArray();
    }
    QByteArray image = file.readAll();
    if (image.isNull())
        image = QByteArray(""); // an empty file is a valid (empty) image
    return image;
}
} // namespace

Updater::Updater(Device* device, QObject* parent) : QThread(parent), m_device(device), m_boot(*device) {}

Updater::~Updater()
{
    // The owner must not delete a running update; if it does, the update ends first.
    wait();
}

void Updater::setImagePaths(const QString& mcu, const QString& fpga)
{
    m_mcuPath = mcu;
    m_fpgaPath = fpga;
}

void Updater::setPauses(const Pauses& pauses)
{
    m_pauses = pauses;
    m_boot.setRestartPauses(pauses.bootEntryMs, pauses.bootExitMs);
}

int Updater::begin(Mode mode, const QHostAddress& address, quint16 port)
{
    if (isRunning())
        return Ok; // the update under way is not disturbed
    if (!m_device->isOpen()) {
        const Status status = m_device->open(address, port);
        if (status < 0)
            return status;
    }
    if (mode == Always) {
        m_updateFpga = true;
    } else {
        // An unreadable header means the FPGA is written too. A matching major and minor version
        // means nothing is done. Otherwise only a minor difference brings the FPGA along, so a
        // major-only difference rewrites the microcontroller alone.
        KELD_HDR info;
        if (m_device->getInfo(&info) != Ok) {
            m_updateFpga = true;
        } else if (info.firmwareMajor == ModelProfile::firmwareMajor
                   && info.firmwareMinor == ModelProfile::firmwareMinor) {
            return Ok;
        } else {
            m_updateFpga = info.firmwareMinor != ModelProfile::firmwareMinor;
        }
    }
    if (!isRunning())
        start(QThread::TimeCriticalPriority);
    return Ok;
}

bool Updater::loadImages()
{
    m_mcu = readImage(m_mcuPath, McuImageSize);
    if (m_mcu.isNull())
        return false;
    m_fpga.clear();
    if (m_updateFpga) {
        m_fpga = readImage(m_fpgaPath, FpgaImageLimit);
        if (m_fpga.isNull())
            return false;
    }
    // The flash content: the image, zeros after it, its CRC-32 in the last four bytes
    // (an image of the full size gives its last four bytes to the CRC).
    m_mcu.append(QByteArray(McuImageSize - m_mcu.size(), '\0'));
    // Example: a 1000-byte image gets 457752 zero bytes; the CRC is taken over the first 458748
    // bytes and stored little-endian in the last four.
    uchar crc[4];
    qToLittleEndian<quint32>(Crc32::compute(m_mcu.constData(), McuImageSize - 4), crc);
    m_mcu.replace(McuImageSize - 4, 4, reinterpret_cast<const char*>(crc), 4);
    return true;
}

void Updater::run()
{
    // Nothing is erased unless both images are there and fit.
    if (!loadImages()) {
        emit firmwareFailure();
        return;
    }
    emit firmware(Started, 0);
    // Each attempt starts again from boot entry and erase, so a write that failed partway is
    // redone from its first block. Once the writes succeed there is no further attempt, whether or
    // not leaving the boot loader works.
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (!connecting() || !updateMcu())
            continue;
        msleep(static_cast<unsigned long>(m_pauses.stepMs));
        if (m_updateFpga && !updateFpga())
            continue;
        msleep(static_cast<unsigned long>(m_pauses.stepMs));
        // A device that does not come back from its boot loader is not updated.
        if (quitFromBoot())
            emit firmwareDone();
        else
            emit firmwareFailure();
        return;
    }
    emit firmwareFailure();
}

bool Updater::connecting()
{
    if (!m_device->isOpen())
        return false;
    bool inBoot = false;
    if (m_boot.isBoot(&inBoot) != Ok)
        return false;
    if (!inBoot && m_boot.goToBoot() != Ok)
        return false;
    msleep(static_cast<unsigned long>(m_pauses.settleMs));
    if (m_boot.bootErase() != Ok)
        return false;
    msleep(static_cast<unsigned long>(m_pauses.settleMs));
    return true;
}

bool Updater::updateMcu()
{
    QByteArray block(BootLoader::FlashBlockSize, '\0');
    for (int offset = 0; offset < McuImageSize; offset += BootLoader::FlashBlockSize) {
        // The 458752 bytes are exactly 448 blocks of 1024, so no block reads past the end of the
        // padded content.
        Rc6::encrypt(reinterpret_cast<const uint*>(m_mcu.constData() + offset), reinterpret_cast<uint*>(block.data()),
                     BootLoader::FlashBlockSize);
        if (m_boot.bootWriteFlash(block, static_cast<uint>(offset)) != Ok)
            return false;
        // Progress uses the block's starting offset, so the last block reports 457728 × 100 /
        // 458752 = 99, and 100 never appears.
        emit firmware(WritingMcu, static_cast<uint>(qint64(offset) * 100 / McuImageSize));
    }
    return true;
}

bool Updater::updateFpga()
{
    const qint64 size = m_fpga.size();
    // The last page is filled up with erased-flash bytes.
    QByteArray page(BootLoader::DataFlashPageSize, '\xFF');
    // Example: a 2500-byte image takes pages 0 to 2; the third page holds 388 image bytes and 668
    // bytes of 0xFF.
    for (qint64 i = 0; i * BootLoader::DataFlashPageSize < size; ++i) {
        const qint64 at = i * BootLoader::DataFlashPageSize;
        const qint64 count = qMin<qint64>(BootLoader::DataFlashPageSize, size - at);
        page.fill('\xFF');
        std::memcpy(page.data(), m_fpga.constData() + at, static_cast<size_t>(count));
        if (m_boot.bootWriteAT45D(page, static_cast<uint>(i)) != Ok)
            return false;
        // For a 10560-byte image, page 5 reports 5 × 105600 / 10560 = 50. An empty image writes no
        // page, so size is never zero here.
        emit firmware(WritingFpga, static_cast<uint>(i * 105600 / size));
    }
    return true;
}

bool Updater::quitFromBoot()
{
    if (!m_device->isOpen())
        return false;
    emit firmware(LeavingBoot, 0);
    return m_boot.quitFromBoot() == Ok;
}
