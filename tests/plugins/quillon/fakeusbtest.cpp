// The fake bridge's asynchronous transfers answer as libusb 1.0.26 does, and its
// transmit buffer holds command bytes outside synchronous FIFO mode: the driver's
// tests rely on both.
#include <gtest/gtest.h>

#include <libusb.h>

#include <sys/time.h>

#include <vector>

#include "fakebridge.h"
#include "ftdiport.h"

namespace {

constexpr const char* Serial = "KRV02U001";

struct Calls {
    std::vector<int> statuses;
    std::vector<int> lengths;
};

void record(libusb_transfer* transfer)
{
    auto* calls = static_cast<Calls*>(transfer->user_data);
    calls->statuses.push_back(transfer->status);
    calls->lengths.push_back(transfer->actual_length);
}

class FakeUsbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeBridge::reset({{Serial, "Quillon receiver"}});
        ASSERT_EQ(port.open(0), FtdiPort::Ok);
        ASSERT_EQ(port.setBitMode(0xFF, 0x40), FtdiPort::Ok);
        ASSERT_EQ(port.setLatencyTimer(16), FtdiPort::Ok);
        endpoint = port.readEndpoint();
        transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, endpoint.handle, endpoint.address, buffer.data(), int(buffer.size()),
                                  &record, &calls, 0);
    }
    void TearDown() override
    {
        libusb_free_transfer(transfer);
        port.close();
    }
    void handle(int milliseconds)
    {
        timeval tv {0, milliseconds * 1000};
        EXPECT_EQ(libusb_handle_events_timeout_completed(endpoint.context, &tv, nullptr), 0);
    }

    FtdiPort port;
    FtdiStream::Endpoint endpoint;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(4096);
    libusb_transfer* transfer = nullptr;
    Calls calls;
};

TEST_F(FakeUsbTest, RefusesWhatLibusbRefuses)
{
    EXPECT_EQ(endpoint.address, 0x81);
    EXPECT_EQ(endpoint.packetSize, 512);
    EXPECT_EQ(libusb_cancel_transfer(transfer), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(FakeBridge::state(Serial).transfersInFlight, 1);
    timeval bad {0, 1000000};
    EXPECT_EQ(libusb_handle_events_timeout_completed(endpoint.context, &bad, nullptr), LIBUSB_ERROR_INVALID_PARAM);

    // Cancelled: called back once, inside the event handling only.
    EXPECT_EQ(libusb_cancel_transfer(transfer), 0);
    EXPECT_EQ(libusb_cancel_transfer(transfer), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_TRUE(calls.statuses.empty());
    handle(50);
    EXPECT_EQ(calls.statuses, std::vector<int>{LIBUSB_TRANSFER_CANCELLED});
    EXPECT_EQ(FakeBridge::state(Serial).transfersInFlight, 0);

    // The bridge reads through endpoint 0x81 with bulk transfers only.
    transfer->endpoint = 0x02;
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_IO);
    transfer->endpoint = 0x81;
    transfer->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_IO);
    transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
}

// A silent bridge ends a transfer with a packet of status bytes when its latency timer
// runs out; a transfer over before its cancel still calls back completed.
TEST_F(FakeUsbTest, SilentBridgeAndLateCancel)
{
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    handle(100);
    ASSERT_EQ(calls.statuses, std::vector<int>{LIBUSB_TRANSFER_COMPLETED});
    EXPECT_EQ(calls.lengths, std::vector<int>{2});

    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    struct timespec wait {0, 40 * 1000 * 1000};
    nanosleep(&wait, nullptr);
    EXPECT_EQ(libusb_cancel_transfer(transfer), LIBUSB_ERROR_NOT_FOUND);
    handle(50);
    EXPECT_EQ(calls.statuses.back(), LIBUSB_TRANSFER_COMPLETED);
}

TEST_F(FakeUsbTest, GoneBridge)
{
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    fakeftdi_set(Serial, "unplug", 1);
    handle(50);
    EXPECT_EQ(calls.statuses, std::vector<int>{LIBUSB_TRANSFER_NO_DEVICE});
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(FakeBridge::state(Serial).transfersAbandoned, 0);
}

// Command bytes wait in the transmit buffer outside synchronous FIFO mode: FIFO mode
// passes them on, a purge discards and counts them.
TEST_F(FakeUsbTest, TransmitBuffer)
{
    const QByteArray frame = QByteArray::fromHex(FakeBridge::frame(1, 0x01020304).toLatin1());
    int written = 0;
    ASSERT_EQ(port.setBitMode(0xFF, 0x00), FtdiPort::Ok);
    ASSERT_EQ(port.write(frame.constData(), frame.size(), written), FtdiPort::Ok);
    EXPECT_EQ(FakeBridge::state(Serial).commandBytesHeld, 11u);
    EXPECT_TRUE(FakeBridge::frames(Serial).isEmpty());
    ASSERT_EQ(port.setBitMode(0xFF, 0x40), FtdiPort::Ok);
    EXPECT_EQ(FakeBridge::frames(Serial), QStringList{FakeBridge::frame(1, 0x01020304)});

    ASSERT_EQ(port.setBitMode(0xFF, 0x00), FtdiPort::Ok);
    ASSERT_EQ(port.write(frame.constData(), frame.size(), written), FtdiPort::Ok);
    ASSERT_EQ(port.purge(), FtdiPort::Ok);
    ASSERT_EQ(port.setBitMode(0xFF, 0x40), FtdiPort::Ok);
    const FakeFtdiState s = FakeBridge::state(Serial);
    EXPECT_EQ(s.commandBytesPurged, 11u);
    EXPECT_EQ(s.commandBytesHeld, 0u);
    EXPECT_EQ(FakeBridge::frames(Serial).size(), 1);
}

} // namespace
