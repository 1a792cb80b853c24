#ifndef BOOTLOADER_H
#define BOOTLOADER_H

#include <QByteArray>

#include "status.h"

class Device;

// The boot-loader commands of a transceiver, sent over its command link: enter and
// leave boot mode, erase, write the microcontroller flash and the FPGA's DataFlash.
// Requests to the boot loader carry the model's boot-loader id and status word 0.
class BootLoader
{
public:
    static constexpr int FlashBlockSize = 1024;
    static constexpr int DataFlashPageSize = 1056;
    static constexpr int WriteDatagramSize = 1218; // both writes are padded to this size
    static constexpr int WriteFlashTimeoutMs = 20;
    static constexpr int WriteDataFlashTimeoutMs = 300;

    explicit BootLoader(Device& device);

    Status bootErase();
    Status bootWriteFlash(QByteArray& block, uint offset);
    Status bootWriteAT45D(QByteArray& page, uint number);
    // Any answer proves boot mode. Opens a closed link for the query and closes it again.
    Status isBoot(bool* inBoot);
    // Asks the firmware to restart into its boot loader, waits for the restart and
    // checks: Ok in boot mode, else Error.
    Status goToBoot();
    // Asks the boot loader to restart the firmware, waits and reads the device
    // information from the firmware: getInfo's code.
    Status quitFromBoot();

    // How long the device takes to restart into the boot loader and back.
    void setRestartPauses(int bootEntryMs, int bootExitMs);

private:
    Status write(quint16 code, QByteArray& data, int size, uint argument, int timeoutMs);

    Device& m_device;
    int m_bootEntryMs = 5000;
    int m_bootExitMs = 7000;
};

#endif // BOOTLOADER_H
