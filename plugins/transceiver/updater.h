#ifndef UPDATER_H
#define UPDATER_H

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QThread>

#include "bootloader.h"

class Device;

// Carries out a firmware update in a thread of its own: brings the device into its
// boot loader, erases it, writes the microcontroller image (RC6-enciphered, 1024-byte
// blocks) and the FPGA image (1056-byte DataFlash pages), and brings the device back
// to its firmware, reporting progress through signals. Both images are read and
// checked before the device is touched.
class Updater : public QThread
{
    Q_OBJECT
public:
    enum Mode { Always = 0, IfOutdated = 1 };
    enum Step { Started = 0, WritingMcu = 1, WritingFpga = 2, LeavingBoot = 3 };

    static constexpr int McuImageSize = 0x70000;       // 458752 bytes, CRC-32 in the last four
    static constexpr int FpgaPageCount = 8192;         // DataFlash pages
    static constexpr qint64 FpgaImageLimit = qint64(FpgaPageCount) * BootLoader::DataFlashPageSize;
    static constexpr int Attempts = 4;

    struct Pauses {
        int settleMs = 1000;    // after boot entry and after the erase
        int stepMs = 100;       // after each image
        int bootEntryMs = 5000; // the device restarting into its boot loader
        int bootExitMs = 7000;  // and back into its firmware
    };

    Updater(Device* device, QObject* parent = nullptr);
    ~Updater() override;

    // Decides what to write and starts the thread: 0 when it started, was already
    // running or found the device up to date, else the link's negative open code.
    int begin(Mode mode, const QHostAddress& address, quint16 port);

    // Where the images come from; the defaults are the plug-in's resource paths.
    void setImagePaths(const QString& mcu, const QString& fpga);
    void setPauses(const Pauses& pauses);

signals:
    void firmware(uint step, uint progress);
    void firmwareDone();
    void firmwareFailure();

protected:
    void run() override;

private:
    bool loadImages();
    bool connecting();
    bool updateMcu();
    bool updateFpga();
    bool quitFromBoot();

    Device* m_device;
    BootLoader m_boot;
    bool m_updateFpga = false;
    QString m_mcuPath = QStringLiteral(":/firmware/firmware/mcu.mcu");
    QString m_fpgaPath = QStringLiteral(":/firmware/firmware/fpga.fpg");
    Pauses m_pauses;
    QByteArray m_mcu;  // the whole flash content, CRC included
    QByteArray m_fpga;
};

#endif // UPDATER_H
