#ifndef FTDISTREAM_H
#define FTDISTREAM_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

// Reads the bridge's bulk IN endpoint with libusb's asynchronous transfers: a fixed set
// of transfers, each submitted again from its own callback, so that all but the one
// being handled stay pending at the bridge. It changes nothing else on the bridge: the
// mode and the purge the caller made before `start` hold for the whole stream.
//
// Callbacks run in whichever thread handles the libusb context's events: the one that
// calls `handleEvents`, or one that waits for a synchronous transfer on the same bridge
// (a command frame's write, a control request). libusb runs them one at a time. The
// handler runs inside the callback, under `m_lock`, which keeps a callback and `stop`
// apart: once stopped, no transfer is submitted again. Nothing else is taken under it.
//
// The stream ends when the owner stops it, when a transfer ends in anything but
// success, or when one cannot be submitted again (a gone bridge): every transfer still
// in flight is then cancelled. It is over once each has called back (`running` false);
// only then may the transfers be released.
class FtdiStream
{
public:
    struct Endpoint {
        libusb_context* context = nullptr;
        libusb_device_handle* handle = nullptr;
        unsigned char address = 0;
        int packetSize = 0;
    };

    // The data of one finished transfer without the bridge's status bytes; length 0 when
    // it brought status bytes only (a silent bridge answers so every latency period).
    using Handler = std::function<void(const char* data, int length)>;

    FtdiStream() = default;
    ~FtdiStream();
    FtdiStream(const FtdiStream&) = delete;
    FtdiStream& operator=(const FtdiStream&) = delete;

    // Allocates `transfers` transfers with room for `largestSize` bytes each and submits
    // them with `transferSize` bytes. False when the stream ended at once (see
    // `failure`); transfers already submitted are then cancelled. Refused while the
    // transfers of an earlier stream are not released.
    bool start(const Endpoint& endpoint, int transfers, int transferSize, int largestSize, Handler handler);
    // The length of every transfer submitted from now on (at most the largest size).
    void setTransferSize(int bytes);
    // Runs the callbacks of finished transfers, waiting up to `milliseconds` for one.
    void handleEvents(int milliseconds);
    // Any thread: no transfer is submitted again, and every one in flight is cancelled.
    void stop();
    // Transfers in flight: submitted and not yet called back.
    bool running() const;
    // Why the stream ended by itself; empty while it did not.
    std::string failure() const;
    // Frees the transfers once none is in flight; false while some are.
    bool release();

private:
    struct Slot {
        FtdiStream* owner = nullptr;
        libusb_transfer* transfer = nullptr;
        std::unique_ptr<unsigned char[]> buffer;
        bool inFlight = false;
    };

    static void onTransfer(libusb_transfer* transfer);
    void finished(Slot& slot);
    void submitLocked(Slot& slot);
    void failLocked(const std::string& reason);
    void stopLocked();
    int stripStatus(unsigned char* buffer, int length) const;

    mutable std::mutex m_lock;
    std::vector<Slot> m_slots;
    Endpoint m_endpoint;
    Handler m_handler;
    int m_transferSize = 0;
    int m_largestSize = 0;
    int m_inFlight = 0;
    bool m_stopping = false;
    std::string m_failure;
};

#endif // FTDISTREAM_H
