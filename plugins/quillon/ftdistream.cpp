/*
 * Runs the stream on libusb's asynchronous bulk transfers. start fills and submits each slot.
 * onTransfer passes a completion through the slot's owner pointer to finished, which strips the
 * status bytes, calls the handler and submits the slot again. m_lock guards all state shared with
 * the callbacks. m_inFlight counts transfers submitted and not yet called back, and it alone
 * decides running. The order of calls is start, then handleEvents until running is false once the
 * stream was stopped or failed, then release.
 */
#include "ftdistream.h"

#include <libusb.h>

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

// The bridge puts two modem status bytes in front of every packet's data.
constexpr int StatusBytes = 2;

// Text for a transfer's final status, kept as the stream's failure; an unknown status is shown by
// its number.
std::string statusName(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_ERROR:
        return "transfer error";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "transfer timed out";
    case LIBUSB_TRANSFER_CANCELLED:
        return "transfer cancelled";
    case LIBUSB_TRANSFER_STALL:
        return "endpoint stalled";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "device gone";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "transfer overflow";
    default:
        return "transfer status " + std::to_string(status);
    }
}

// Text for a libusb error code, used when submitting or event handling fails.
std::string errorName(int error)
{
    switch (error) {
    case LIBUSB_ERROR_IO:
        return "input/output error";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "invalid parameter";
    case LIBUSB_ERROR_NO_DEVICE:
        return "device gone";
    case LIBUSB_ERROR_BUSY:
        return "transfer busy";
    case LIBUSB_ERROR_NO_MEM:
        return "no memory";
    default:
        return "libusb error " + std::to_string(error);
    }
}

} // namespace

FtdiStream::~FtdiStream()
{
    // Its owner lets every stream end first; should one still run, its callbacks must
    // not outlive this object.
    stop();
    // handleEvents returns at once when nothing is in flight, so this loop ends when the last
    // cancelled transfer has called back.
    while (running())
        handleEvents(100);
    release();
}

bool FtdiStream::start(const Endpoint& endpoint, int transfers, int transferSize, int largestSize,
                       Handler handler)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Refused while slots from an earlier start are still allocated (not released) or any transfer
    // is in flight.
    if (!m_slots.empty() || m_inFlight > 0)
        return false;
    m_endpoint = endpoint;
    m_handler = std::move(handler);
    // Example: transferSize 65536 with largestSize 16384 gives 16384; a largestSize of 0 becomes
    // 1.
    m_largestSize = std::max(largestSize, 1);
    m_transferSize = std::clamp(transferSize, 1, m_largestSize);
    m_stopping = false;
    m_failure.clear();
    // A packet must hold more than its two status bytes, or no transfer could bring any data. The
    // failure is recorded, and with no slots yet there is nothing to cancel.
    if (!endpoint.context || !endpoint.handle || endpoint.packetSize <= StatusBytes || transfers <= 0) {
        failLocked("no bridge to read");
        return false;
    }
    // Sized once: the callbacks hold the slots' addresses.
    m_slots.resize(std::size_t(transfers));
    for (Slot& slot : m_slots) {
        slot.owner = this;
        slot.transfer = libusb_alloc_transfer(0);
        slot.buffer.reset(new (std::nothrow) unsigned char[std::size_t(m_largestSize)]);
        // On allocation failure, failLocked cancels the slots already submitted; start's result is
        // then false, and the caller still waits for running to end before release.
        if (!slot.transfer || !slot.buffer) {
            failLocked(errorName(LIBUSB_ERROR_NO_MEM));
            break;
        }
        libusb_fill_bulk_transfer(slot.transfer, endpoint.handle, endpoint.address, slot.buffer.get(),
                                  m_transferSize, &FtdiStream::onTransfer, &slot, 0);
        submitLocked(slot);
        // A failed submit has set m_stopping through failLocked; no further slot is submitted.
        if (m_stopping)
            break;
    }
    // Success exactly when no failure was recorded during the set-up.
    return m_failure.empty();
}

void FtdiStream::setTransferSize(int bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The buffers hold largestSize bytes, so the clamp keeps any later length inside them; it
    // takes effect on each slot's next submit.
    m_transferSize = std::clamp(bytes, 1, std::max(m_largestSize, 1));
}

void FtdiStream::handleEvents(int milliseconds)
{
    if (!running())
        return;
    // Milliseconds split into seconds and microseconds: 1500 gives {1, 500000}.
    timeval timeout {milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int result = libusb_handle_events_timeout_completed(m_endpoint.context, &timeout, nullptr);
    // An interrupted wait is not a failure; any other error stops the stream with its reason.
    if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            failLocked("events not handled: " + errorName(result));
        }
        // The transfers still have to come back; do not spin meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FtdiStream::stop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    stopLocked();
}

bool FtdiStream::running() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_inFlight > 0;
}

std::string FtdiStream::failure() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failure;
}

bool FtdiStream::release()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The transfers may only be freed once each has called back, or a callback would use a freed
    // slot.
    if (m_inFlight > 0)
        return false;
    for (Slot& slot : m_slots)
        libusb_free_transfer(slot.transfer);
    m_slots.clear();
    // Dropping the handler also frees whatever it captured.
    m_handler = nullptr;
    return true;
}

void FtdiStream::onTransfer(libusb_transfer* transfer)
{
    // user_data is the slot's address, set when the transfer was filled; it stays valid because
    // m_slots is not resized until release.
    auto* slot = static_cast<Slot*>(transfer->user_data);
    slot->owner->finished(*slot);
}

void FtdiStream::finished(Slot& slot)
{
    std::lock_guard<std::mutex> lock(m_lock);
    slot.inFlight = false;
    // Counted down before anything else, so running turns false once the last transfer is back,
    // whether or not it is submitted again.
    --m_inFlight;
    libusb_transfer* transfer = slot.transfer;
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        // Data that arrives after stop is dropped, and the slot is not submitted again.
        if (m_stopping)
            return;
        const int length = stripStatus(transfer->buffer, transfer->actual_length);
        // The handler runs with m_lock held, so it must not call stop, setTransferSize, running,
        // failure or release, which take the same lock.
        m_handler(reinterpret_cast<const char*>(transfer->buffer), length);
        submitLocked(slot);
        return;
    }
    // A cancel during stop is the normal end. Any other status, including a cancel without stop, a
    // time-out or a gone device, is recorded and ends the stream.
    if (transfer->status == LIBUSB_TRANSFER_CANCELLED && m_stopping)
        return;
    failLocked(statusName(transfer->status));
}

void FtdiStream::submitLocked(Slot& slot)
{
    // The length is refreshed on each submit, so a setTransferSize reaches every slot on its next
    // round.
    slot.transfer->length = m_transferSize;
    const int result = libusb_submit_transfer(slot.transfer);
    // A slot that could not be submitted is not counted in flight, so running can still come to an
    // end.
    if (result != 0) {
        failLocked("transfer not submitted: " + errorName(result));
        return;
    }
    slot.inFlight = true;
    ++m_inFlight;
}

void FtdiStream::failLocked(const std::string& reason)
{
    // Only the first reason is kept, and none once the stream is stopping, so a stream stopped by
    // its owner reports an empty failure.
    if (m_failure.empty() && !m_stopping)
        m_failure = reason;
    stopLocked();
}

// A transfer that is over but not yet called back answers the cancel with
// LIBUSB_ERROR_NOT_FOUND, and one on a gone bridge with LIBUSB_ERROR_NO_DEVICE: both
// still call back, so the answer changes nothing.
void FtdiStream::stopLocked()
{
    m_stopping = true;
    // Only transfers in flight are cancelled; each one still calls back into finished, which
    // counts it down.
    for (Slot& slot : m_slots)
        if (slot.inFlight)
            libusb_cancel_transfer(slot.transfer);
}

// Moves each packet's data over its status bytes, so the data lies in one piece at the
// start of the buffer; returns its length.
int FtdiStream::stripStatus(unsigned char* buffer, int length) const
{
    const int packet = m_endpoint.packetSize;
    int data = 0;
    // Example with 64-byte packets and 130 bytes received: the chunks at 0 and 64 give 62 bytes
    // each, and the 2-byte chunk at 128 gives none, for 124 bytes.
    for (int at = 0; at < length; at += packet) {
        const int bytes = std::min(packet, length - at) - StatusBytes;
        // A chunk of two bytes or less holds status bytes only.
        if (bytes <= 0)
            continue;
        // memmove because source and destination overlap; data never passes at, so no unread byte
        // is overwritten.
        std::memmove(buffer + data, buffer + at + StatusBytes, std::size_t(bytes));
        data += bytes;
    }
    return data;
}
