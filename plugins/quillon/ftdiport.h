#ifndef FTDIPORT_H
#define FTDIPORT_H

#include <QtGlobal>

#include <string>
#include <vector>

#include "ftdistream.h"

struct ftdi_context;

// The FTDI bridge calls the Quillon driver makes, over libftdi1. Every call returns a
// status, 0 on success. One port is one opened bridge; listing needs none. The sample
// stream is read by an `FtdiStream` on the port's read endpoint.
//
// Not thread-safe by itself: the driver serialises the calls that change the bridge.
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
    // Drops what the bridge holds in both directions: command bytes not yet passed on
    // to the receiver, and received bytes not yet read.
    int purge();
    int write(const char* data, int size, int& written);
    // Where the bridge's received bytes are read: the libusb context and device handle
    // of the open bridge, its read endpoint and packet size (all null while closed).
    FtdiStream::Endpoint readEndpoint() const;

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
    unsigned int m_inTransfer = 0;
};

#endif // FTDIPORT_H
