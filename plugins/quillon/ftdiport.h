#ifndef FTDIPORT_H
#define FTDIPORT_H

#include <QtGlobal>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct ftdi_context;

// The FTDI bridge calls the Quillon driver makes, over libftdi1. Every call returns a
// status, 0 on success. One port is one opened bridge; listing needs none.
//
// Thread use: one thread reads while others write frames and change settings. libftdi
// reallocates its read buffer when the in-transfer size changes and reads the
// time-outs from the context on every transfer, so those two settings and `read`
// take one lock; writes do not. While `stream` runs, the library reads the read
// time-out on every turn of its event loop: a new time-out is then only stored.
class FtdiPort
{
public:
    enum Status {
        Ok = 0,
        InvalidHandle = 1,
        DeviceNotFound = 2,
        DeviceNotOpened = 3,
        IoError = 4,
        InvalidParameter = 6,
        EepromReadFailed = 11,
        EepromWriteFailed = 12,
        EepromVerifyFailed = 13,
        WriteRefused = 20,
    };

    struct Strings {
        std::string serial;
        std::string description;
        // False when the bridge could not be asked for its strings (most often the
        // user may not open its USB device node).
        bool readable = false;
        int bus = -1;
        int address = -1;
    };

    // Serial number and description of every attached bridge, in bus order, with its
    // USB bus and device number; a bridge whose strings cannot be read has empty
    // strings and is not readable.
    static int list(std::vector<Strings>& bridges);

    FtdiPort() = default;
    ~FtdiPort();
    FtdiPort(const FtdiPort&) = delete;
    FtdiPort& operator=(const FtdiPort&) = delete;

    int open(int index);
    bool isOpen() const { return m_context != nullptr; }
    int close();

    int resetDevice();
    int setBitMode(quint8 mask, quint8 mode);
    int setLatencyTimer(quint8 milliseconds);
    int setUsbParameters(unsigned int inTransfer, unsigned int outTransfer);
    int setFlowControl(int mode);
    int setTimeouts(int readMilliseconds, int writeMilliseconds);
    // Drops what the bridge holds in both directions.
    int purge();
    int write(const char* data, int size, int& written);
    // Returns within the read time-out with whatever arrived (0 to size bytes).
    int read(char* data, int size, int& received);

    // Gets the data of one finished transfer (length > 0), or nothing (null, 0) when a
    // packet or a turn of the event loop brought none. Returning false ends the stream.
    // It runs in whichever thread handles the bridge's USB events: the streaming thread,
    // or one waiting for its own transfer on the same bridge (never two at once).
    using StreamHandler = std::function<bool(const char* data, int length)>;
    // Keeps `transfers` transfers of `transferSize` bytes queued at the bridge, so
    // one is always pending, until the handler ends the stream or the bridge fails;
    // returns when the last transfer is back. A turn of `idleMs` in which no transfer
    // finished ends it too. The library resets the bit mode and purges the bridge
    // first, then selects synchronous FIFO mode again.
    int stream(const StreamHandler& handler, int transferSize, int transfers, int idleMs);

    int userAreaSize(int& size);
    int userAreaRead(quint8* data, int size, int& count);
    // Refuses (WriteRefused, with a warning) anything but a write of exactly the
    // user area into an EEPROM whose layout is known. Writes only the words that
    // change (user area, then the checksum word) with the bridge's own EEPROM write
    // request, then reads the image back: any difference is EepromVerifyFailed.
    int userAreaWrite(const quint8* data, int size);

private:
    int readImage(std::vector<quint8>& image);
    int writeWord(int index, quint16 value);

    ftdi_context* m_context = nullptr;
    std::mutex m_readLock;
    unsigned int m_inTransfer = 0;
    int m_readTimeout = -1;
    bool m_streaming = false;
};

#endif // FTDIPORT_H
