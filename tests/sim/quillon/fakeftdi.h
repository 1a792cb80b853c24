#ifndef FAKEFTDI_H
#define FAKEFTDI_H

// Control of the fake libftdi1 (libftdi1.so.2 built by the tests): FTDI bridges with a
// Quillon receiver behind each. The receiver decodes the command frames it is sent
// and, while its control word carries the started bit, streams framed 24- or 16-bit
// samples of a tone at real-time pace, with ADC peak words; it holds an EEPROM image
// with a user area. Fault knobs: unplug, stall, short transfers, transfer errors, a
// bridge that refuses FIFO mode, a device node the user may not open, an EEPROM that
// does not keep what it is sent.
//
// Like libftdi1 1.5, it refuses ftdi_write_eeprom (-3, "EEPROM not initialized for the
// connected device") of an image it did not build. It also answers, for its own
// devices and handles, the libusb calls a driver makes beside libftdi: bus and device
// number, the bridge's vendor control requests to read (0x90) and write (0x91) one
// EEPROM word, and asynchronous bulk transfers on the bridge's read endpoint (0x81)
// as libusb 1.0.26 runs them: a transfer is in flight from its submission until its
// callback, which runs only inside libusb_handle_events_timeout(_completed) of the
// libftdi context's libusb context, or inside a synchronous call (a frame's write, a
// control request) of a thread that finds no other thread handling events, as
// libusb's synchronous calls do; a second submit is LIBUSB_ERROR_BUSY, a cancel of a
// transfer not in flight (or already cancelled) LIBUSB_ERROR_NOT_FOUND; a cancelled
// transfer calls back with LIBUSB_TRANSFER_CANCELLED and what it held so far, one that
// had already finished with LIBUSB_TRANSFER_COMPLETED (its cancel then answers
// LIBUSB_ERROR_NOT_FOUND); on a gone device every transfer in flight calls back with
// LIBUSB_TRANSFER_NO_DEVICE and a submit fails with LIBUSB_ERROR_NO_DEVICE. Each
// transfer holds the bridge's packets: two status bytes, then up to 510 data bytes.
// The stream reader ftdi_readstream and the synchronous ftdi_read_data are not here:
// a program that calls them does not link against this fake.
//
// The bridge's receive FIFO is a few KiB: what the receiver sends while the host has
// no transfer pending waits there, and what does not fit is lost (and counted). The
// bridge's transmit buffer passes command bytes on to the receiver only in
// synchronous FIFO mode (bit mode 0x40); bytes written in any other mode wait there
// until that mode is set, and a purge of the transmit buffer discards them (counted).
// Every control request takes the bus for a while ("control_us"), as on a real bus.
// The bridge is an FT232H on a high-speed port (512-byte packets).
//
// Without calls to this API the fake configures itself from the environment:
//   VALKOR_FAKEFTDI_BRIDGES  "SERIAL=description;SERIAL2=description2"
//   VALKOR_FAKEFTDI_TONE_HZ  the tone's radio frequency in Hz (7110000)
//   VALKOR_FAKEFTDI_TONE_LEVEL  its amplitude relative to full scale (0.25)
//   VALKOR_FAKEFTDI_CONTROL  a file of lines "SERIAL KNOB VALUE", applied when it changes
//   VALKOR_FAKEFTDI_LOG      a file to which every frame the receiver gets is appended as
//                            "SERIAL HEX", and every purge that discarded command bytes
//                            as "SERIAL purged COUNT"

#ifdef __cplusplus
extern "C" {
#endif

struct FakeFtdiState {
    int open;          // opened by a context
    int opens;         // successful opens so far
    int bitmode;       // last mode set, -1 before any
    int latency;
    unsigned int inChunk;
    unsigned int outChunk;
    int flow;
    int purges;
    int resets;
    int streaming;
    unsigned int controlWord;
    unsigned int freqWord;
    int attenuator;    // 0.5 dB steps
    int gain;          // 0.5 dB steps, from the ADC gain register
    int eepromWords;   // EEPROM word write requests
    int eepromForeign; // of those, words changed before the user area
    int bus;
    int address;
    unsigned long long bytesSent;
    unsigned long long bytesLost; // sent while no transfer was pending, beyond the FIFO
    double backlog;               // bytes held in the FIFO
    unsigned long long commandBytesHeld;   // waiting in the transmit buffer
    unsigned long long commandBytesPurged; // discarded from it by purges
    int transfersInFlight;  // submitted and not yet called back
    int transferSize;       // length of the last transfer submitted
    int transfersCancelled; // cancels that took effect
    int transfersAbandoned; // freed, or left behind by a close, while in flight
};

void fakeftdi_reset(void);
void fakeftdi_add_bridge(const char* serial, const char* description);
// Knobs: "unplug", "stall", "short" (most data bytes per transfer, 0 = no limit),
// "failfifo", "tone_hz", "tone_level", "peak" (a fixed peak word, 0 = from the tone),
// "eeprom_garbage" (an image whose checksum does not match), "noaccess" (its strings
// cannot be read: the device node cannot be opened), "eeprom_readonly" (word writes
// are acknowledged but not stored), "open_ms" (how long an open of the bridge takes),
// "eeprom_ms" (how long a read of the EEPROM takes), "fifo" (the receive FIFO in bytes,
// 4096), "reap_us" (how late the host's thread sees a finished transfer, as on a busy
// machine), "control_us" (how long a control request takes, 200), "transfer_error"
// (that many of the next transfers to finish call back with LIBUSB_TRANSFER_ERROR).
// 0 when the bridge exists.
int fakeftdi_set(const char* serial, const char* knob, double value);
// Frames received so far (11 bytes each, copied up to max frames); the total count.
int fakeftdi_frames(const char* serial, unsigned char* out, int maxFrames);
void fakeftdi_clear_frames(const char* serial);
int fakeftdi_state(const char* serial, struct FakeFtdiState* state);
int fakeftdi_eeprom(const char* serial, unsigned char* out, int size);
int fakeftdi_set_eeprom(const char* serial, const unsigned char* in, int size);

#ifdef __cplusplus
}
#endif

#endif // FAKEFTDI_H
