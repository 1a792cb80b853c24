/*
 * Wraps libftdi1 and libusb calls for one FTDI bridge and turns each library result into a Status
 * value. A port owns one ftdi_context from a successful open until close; list instead makes a
 * short-lived context of its own and needs no open port. The EEPROM calls all start from
 * readImage, which copies the whole image out of libftdi. FtdiUserArea then finds the area in that
 * image or builds a new one, and userAreaWrite programs only the changed words through the
 * bridge's vendor request before reading the image back to compare. readEndpoint hands the open
 * bridge's libusb handle and read endpoint to an FtdiStream.
 */
#include "ftdiport.h"

#include <QDebug>

#include <algorithm>

#include <ftdi.h>
#include <libusb.h>

#include "ftdiuserarea.h"

namespace {

// Size of each string buffer in list; list writes a NUL into the last byte, so a string that fills
// the buffer still ends inside it.
constexpr int StringLength = 72;
// The bridge's vendor request that programs one EEPROM word: the word in wValue, its
// word address in wIndex, no data stage.
constexpr quint8 VendorOut = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE | LIBUSB_ENDPOINT_OUT;
constexpr quint8 WriteEepromRequest = 0x91;
// Programming a word takes the EEPROM milliseconds; the frame writes' short time-out
// would cut it off.
constexpr unsigned int EepromWordTimeoutMs = 1000;

// The bridges libftdi recognises by its default vendor and product ids.
int findAll(ftdi_context* context, ftdi_device_list** devices)
{
    // list and open both enumerate through this one call, so an index taken from list picks the
    // same bridge in open as long as no bridge is plugged in or out in between.
    return ftdi_usb_find_all(context, devices, 0, 0);
}

} // namespace

int FtdiPort::list(std::vector<Strings>& bridges)
{
    // Cleared first, so on IoError the caller gets an empty vector rather than a stale list.
    bridges.clear();
    ftdi_context* context = ftdi_new();
    if (!context)
        return IoError;
    ftdi_device_list* devices = nullptr;
    const int count = findAll(context, &devices);
    // Zero bridges is not an error: the loop below does not run and list answers Ok with an empty
    // vector.
    if (count < 0) {
        ftdi_free(context);
        return IoError;
    }
    for (ftdi_device_list* d = devices; d; d = d->next) {
        char description[StringLength] = {};
        char serial[StringLength] = {};
        Strings strings;
        // Bus and device number come from libusb's device record and need no open handle, so
        // unreadable bridges still get them.
        strings.bus = libusb_get_bus_number(d->dev);
        strings.address = libusb_get_device_address(d->dev);
        // The manufacturer string is skipped (null buffer, length 0); only description and serial
        // are asked for.
        if (ftdi_usb_get_strings(context, d->dev, nullptr, 0, description, StringLength, serial, StringLength) == 0) {
            description[StringLength - 1] = '\0';
            serial[StringLength - 1] = '\0';
            strings.serial = serial;
            strings.description = description;
            strings.readable = true;
        } else {
            // libftdi keeps a handle it opened when reading the strings failed, and
            // would ask that device again in place of the next one.
            ftdi_usb_close(context);
        }
        // Unreadable bridges are kept with readable false, so positions in the vector match the
        // indexes open counts.
        bridges.push_back(strings);
    }
    ftdi_list_free(&devices);
    ftdi_free(context);
    return Ok;
}

FtdiPort::~FtdiPort()
{
    close();
}

int FtdiPort::open(int index)
{
    // An already open port answers Ok at once, whatever index is asked, and stays on the bridge it
    // has.
    if (m_context)
        return Ok;
    if (index < 0)
        return DeviceNotFound;
    ftdi_context* context = ftdi_new();
    if (!context)
        return IoError;
    ftdi_device_list* devices = nullptr;
    int status = DeviceNotFound;
    // Enumerates afresh. The count must exceed the index: with two bridges, index 1 is accepted
    // and the walk below takes one step.
    if (findAll(context, &devices) > index) {
        ftdi_device_list* d = devices;
        for (int i = 0; i < index && d; ++i)
            d = d->next;
        // DeviceNotOpened means the bridge exists but libftdi could not open it; DeviceNotFound
        // means the index was past the end.
        status = (d && ftdi_usb_open_dev(context, d->dev) == 0) ? Ok : DeviceNotOpened;
    }
    // The list is freed on every path; an opened device handle stays with the context, not with
    // the list.
    ftdi_list_free(&devices);
    if (status != Ok) {
        ftdi_free(context);
        return status;
    }
    m_context = context;
    // A fresh context has libftdi's default read chunk size, so the cache is reset and the next
    // setUsbParameters applies its size.
    m_inTransfer = 0;
    return Ok;
}

int FtdiPort::close()
{
    if (!m_context)
        return InvalidHandle;
    // The context is freed even when closing the USB handle fails, so the port is closed
    // afterwards either way; only the status tells of the failure.
    const int result = ftdi_usb_close(m_context);
    ftdi_free(m_context);
    m_context = nullptr;
    return result == 0 ? Ok : IoError;
}

int FtdiPort::resetDevice()
{
    if (!m_context)
        return InvalidHandle;
    return ftdi_usb_reset(m_context) == 0 ? Ok : IoError;
}

int FtdiPort::setBitMode(quint8 mask, quint8 mode)
{
    if (!m_context)
        return InvalidHandle;
    return ftdi_set_bitmode(m_context, mask, mode) == 0 ? Ok : IoError;
}

int FtdiPort::setLatencyTimer(quint8 milliseconds)
{
    if (!m_context)
        return InvalidHandle;
    return ftdi_set_latency_timer(m_context, milliseconds) == 0 ? Ok : IoError;
}

int FtdiPort::setUsbParameters(unsigned int inTransfer, unsigned int outTransfer)
{
    if (!m_context)
        return InvalidHandle;
    // Zero for either size is refused before anything is sent.
    if (inTransfer == 0 || outTransfer == 0)
        return InvalidParameter;
    int status = Ok;
    // The read chunk size is set only when it differs from the last one set; e.g. calling (4096,
    // 4096) twice makes the second call set only the write chunk size.
    if (inTransfer != m_inTransfer) {
        if (ftdi_read_data_set_chunksize(m_context, inTransfer) == 0)
            m_inTransfer = inTransfer;
        else
            status = IoError;
    }
    // The write chunk size is set on every call. It is still tried when the read size failed;
    // either failure gives IoError.
    if (ftdi_write_data_set_chunksize(m_context, outTransfer) != 0)
        status = IoError;
    return status;
}

int FtdiPort::setFlowControl(int mode)
{
    if (!m_context)
        return InvalidHandle;
    return ftdi_setflowctrl(m_context, mode) == 0 ? Ok : IoError;
}

int FtdiPort::setTimeouts(int readMilliseconds, int writeMilliseconds)
{
    if (!m_context)
        return InvalidHandle;
    if (readMilliseconds <= 0 || writeMilliseconds <= 0)
        return InvalidParameter;
    // Written straight into the context: they bound libftdi's later synchronous transfers, such as
    // write, but not the asynchronous transfers of an FtdiStream.
    m_context->usb_read_timeout = readMilliseconds;
    m_context->usb_write_timeout = writeMilliseconds;
    return Ok;
}

int FtdiPort::purge()
{
    if (!m_context)
        return InvalidHandle;
    return ftdi_tcioflush(m_context) == 0 ? Ok : IoError;
}

int FtdiPort::write(const char* data, int size, int& written)
{
    written = 0;
    if (!m_context)
        return InvalidHandle;
    // libftdi returns the number of bytes written, or a negative error.
    const int result = ftdi_write_data(m_context, reinterpret_cast<const unsigned char*>(data), size);
    if (result < 0)
        return IoError;
    written = result;
    // A short write is IoError, but written still reports how many bytes went out.
    return result == size ? Ok : IoError;
}

// libftdi names endpoints from the bridge's side: it reads from its "out" endpoint.
FtdiStream::Endpoint FtdiPort::readEndpoint() const
{
    FtdiStream::Endpoint endpoint;
    // While closed, the default Endpoint is returned; FtdiStream::start refuses its null context
    // and handle.
    if (!m_context)
        return endpoint;
    endpoint.context = m_context->usb_ctx;
    endpoint.handle = m_context->usb_dev;
    endpoint.address = static_cast<unsigned char>(m_context->out_ep);
    // FtdiStream uses this packet size to find the status bytes at the start of each packet.
    endpoint.packetSize = int(m_context->max_packet_size);
    return endpoint;
}

int FtdiPort::readImage(std::vector<quint8>& image)
{
    // Cleared first, so every failure leaves the image empty.
    image.clear();
    if (!m_context)
        return InvalidHandle;
    if (ftdi_read_eeprom(m_context) != 0)
        return EepromReadFailed;
    int size = 0;
    // Only sizes from 1 to 1024 bytes are taken; FtdiUserArea::locate further accepts only powers
    // of two from 128 up.
    if (ftdi_get_eeprom_value(m_context, CHIP_SIZE, &size) != 0 || size <= 0 || size > 1024)
        return EepromReadFailed;
    image.resize(std::size_t(size));
    if (ftdi_get_eeprom_buf(m_context, image.data(), size) != 0) {
        image.clear();
        return EepromReadFailed;
    }
    return Ok;
}

int FtdiPort::userAreaSize(int& size)
{
    size = 0;
    std::vector<quint8> image;
    const int status = readImage(image);
    if (status != Ok)
        return status;
    int start = 0;
    // A valid image without a user area still answers Ok, with size 0.
    FtdiUserArea::locate(image, start, size);
    return Ok;
}

int FtdiPort::userAreaRead(quint8* data, int size, int& count)
{
    count = 0;
    std::vector<quint8> image;
    const int status = readImage(image);
    if (status != Ok)
        return status;
    int start = 0;
    int areaSize = 0;
    // InvalidParameter when the image has no area or size is negative; data must have room for
    // size bytes.
    if (!FtdiUserArea::locate(image, start, areaSize) || size < 0)
        return InvalidParameter;
    // At most the area is copied: with a 66-byte area and size 64, count is 64; with size 100,
    // count is 66.
    count = std::min(size, areaSize);
    std::copy(image.begin() + start, image.begin() + start + count, data);
    return Ok;
}

int FtdiPort::writeWord(int index, quint16 value)
{
    // index is the EEPROM word address (the checksum word of a 256-byte image is word 127); the
    // bridge answers with no data stage.
    const int result = libusb_control_transfer(m_context->usb_dev, VendorOut, WriteEepromRequest, value,
                                               quint16(index), nullptr, 0, EepromWordTimeoutMs);
    if (result < 0) {
        qWarning() << Q_FUNC_INFO << "EEPROM word" << index << "not written, libusb error" << result;
        return EepromWriteFailed;
    }
    return Ok;
}

// libftdi's own EEPROM write is of no use here: it refuses an image it did not build
// itself, and when it does write, it resets the bridge, changes its latency timer and
// rewrites every word. So only the words that change go out, one request each.
int FtdiPort::userAreaWrite(const quint8* data, int size)
{
    std::vector<quint8> image;
    // Always reads the current image first, so the new image is built from what the EEPROM holds
    // now.
    int status = readImage(image);
    if (status != Ok)
        return status;
    std::vector<quint8> updated;
    std::string reason;
    if (!FtdiUserArea::build(image, data, size, updated, reason)) {
        qWarning() << Q_FUNC_INFO << "EEPROM write refused:" << reason.c_str();
        return WriteRefused;
    }
    for (int index : FtdiUserArea::changedWords(image, updated)) {
        // Words are little-endian: bytes 0x34 then 0x12 give 0x1234.
        const quint16 value = quint16(updated[std::size_t(2 * index)] | updated[std::size_t(2 * index + 1)] << 8);
        // Stops at the first word that fails; words programmed before it stay programmed, and the
        // checksum word, written last, has then not gone out.
        if ((status = writeWord(index, value)) != Ok)
            return status;
    }
    std::vector<quint8> back;
    if ((status = readImage(back)) != Ok) {
        qWarning() << Q_FUNC_INFO << "EEPROM not read back after the write";
        return status;
    }
    // Compared against the built image rather than the data passed in, so the checksum word is
    // verified too.
    const std::vector<int> differ = FtdiUserArea::changedWords(updated, back);
    if (back.size() != updated.size() || !differ.empty()) {
        qWarning() << Q_FUNC_INFO << "EEPROM read back differs from what was written, first at word"
                   << (differ.empty() ? -1 : differ.front());
        return EepromVerifyFailed;
    }
    return Ok;
}
