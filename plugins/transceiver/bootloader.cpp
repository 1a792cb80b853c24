/*
 * Builds boot-loader requests with `Device::makeRequest` and sends them with `Device::transact`.
 * Erase and write answers are checked against the boot success status. The two restart commands
 * only check that the request went through, then pause and confirm what came up: `isBoot` after
 * entry, `getInfo` after exit.
 */
#include "bootloader.h"

#include <chrono>

#include "device.h"
#include "qwait.h"

namespace {
constexpr quint16 CodeErase = 0x0001;
constexpr quint16 CodeWriteFlash = 0x0002;
constexpr quint16 CodeWriteDataFlash = 0x0003;
constexpr quint16 CodeIsBoot = 0x0005;
constexpr quint16 CodeQuit = 0x0006;
constexpr int TimeoutMs = ModelProfile::commandTimeoutMs;

QByteArray bootRequest(quint16 code, const QByteArray& payload = QByteArray(), quint32 argument = 0)
{
    return Device::makeRequest(code, payload, argument, ModelProfile::bootId, Device::Protocol::bootRequestStatus);
}
} // namespace

BootLoader::BootLoader(Device& device) : m_device(device) {}

void BootLoader::setRestartPauses(int bootEntryMs, int bootExitMs)
{
    m_bootEntryMs = bootEntryMs;
    m_bootExitMs = bootExitMs;
}

Status BootLoader::bootErase()
{
    if (!m_device.isOpen())
        return NotOpen;
    QByteArray request = bootRequest(CodeErase);
    return m_device.transact(request, true, TimeoutMs, CMD_HDR::size, true, Device::Protocol::bootSuccessStatus);
}

Status BootLoader::write(quint16 code, QByteArray& data, int size, uint argument, int timeoutMs)
{
    if (!m_device.isOpen())
        return NotOpen;
    if (data.size() != size)
        return WrongDataSize;
    // Length field and check cover header and payload; the padding follows them.
    QByteArray request = bootRequest(code, data, argument);
    // The request is padded with zeros up to `WriteDatagramSize`. The padding is added after the
    // header and payload are built, so neither the length field nor the check covers it.
    request.append(WriteDatagramSize - request.size(), '\0');
    return m_device.transact(request, true, timeoutMs, CMD_HDR::size, true, Device::Protocol::bootSuccessStatus);
}

Status BootLoader::bootWriteFlash(QByteArray& block, uint offset)
{
    return write(CodeWriteFlash, block, FlashBlockSize, offset, WriteFlashTimeoutMs);
}

Status BootLoader::bootWriteAT45D(QByteArray& page, uint number)
{
    return write(CodeWriteDataFlash, page, DataFlashPageSize, number, WriteDataFlashTimeoutMs);
}

Status BootLoader::isBoot(bool* inBoot)
{
    if (!inBoot)
        return NullPointer;
    *inBoot = false;
    // `opened` records that this call opened the link, so the link is closed again and its state
    // is left as it was found.
    const bool opened = !m_device.isOpen();
    if (opened) {
        const Status status = m_device.open(m_device.address(), m_device.port());
        // On a failed open the negative status is returned and `*inBoot` stays false.
        if (status < 0)
            return status;
    }
    QByteArray request = bootRequest(CodeIsBoot);
    *inBoot = m_device.transact(request, true, TimeoutMs, CMD_HDR::size, false) == Ok;
    if (opened)
        m_device.close();
    return Ok;
}

Status BootLoader::goToBoot()
{
    if (!m_device.isOpen())
        return NotOpen;
    QByteArray request = Device::makeRequest(Device::Protocol::goToBoot);
    if (m_device.transact(request, false, TimeoutMs) != Ok)
        return NoAnswer;
    // The pause blocks this call for `m_bootEntryMs`, 5000 ms by default.
    qwait(std::chrono::milliseconds(m_bootEntryMs));
    bool inBoot = false;
    // A failed query and an answer outside boot mode both give Error.
    return isBoot(&inBoot) == Ok && inBoot ? Ok : Error;
}

Status BootLoader::quitFromBoot()
{
    if (!m_device.isOpen())
        return NotOpen;
    QByteArray request = bootRequest(CodeQuit);
    if (m_device.transact(request, false, TimeoutMs) != Ok)
        return NoAnswer;
    qwait(std::chrono::milliseconds(m_bootExitMs));
    KELD_HDR info;
    // The result is `getInfo`'s status, so Ok means the firmware answered after the restart.
    return m_device.getInfo(&info);
}
