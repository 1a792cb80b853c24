#ifndef FAKEFTDI_H
#define FAKEFTDI_H

// Control of the fake libftdi1 (libftdi1.so.2 built by the tests): FTDI bridges with a
// Quillon receiver behind each. The receiver decodes the command frames it is sent
// and, while its control word carries the started bit, streams framed 24- or 16-bit
// samples of a tone at real-time pace, with ADC peak words; it holds an EEPROM image
// with a user area. Fault knobs: unplug, stall, short reads, a bridge that refuses
// FIFO mode, a device node the user may not open, an EEPROM that does not keep what
// it is sent.
//
// Like libftdi1 1.5, it refuses ftdi_write_eeprom (-3, "EEPROM not initialized for the
// connected device") of an image it did not build. It also answers, for its own
// devices and handles, the libusb calls a driver makes beside libftdi: bus and device
// number, and the bridge's vendor control requests to read (0x90) and write (0x91) one
// EEPROM word.
//
// The bridge's receive FIFO is a few KiB: what the receiver sends while the host has
// no transfer pending waits there, and what does not fit is lost (and counted). A
// synchronous read has a transfer pending only while the call runs; the stream reader
// (ftdi_readstream) keeps its transfers pending except between a transfer's end and
// its callback. The bridge is an FT232H on a high-speed port (512-byte packets, two
// status bytes each).
//
// Without calls to this API the fake configures itself from the environment:
//   VALKOR_FAKEFTDI_BRIDGES  "SERIAL=description;SERIAL2=description2"
//   VALKOR_FAKEFTDI_TONE_HZ  the tone's radio frequency in Hz (7110000)
//   VALKOR_FAKEFTDI_TONE_LEVEL  its amplitude relative to full scale (0.25)
//   VALKOR_FAKEFTDI_CONTROL  a file of lines "SERIAL KNOB VALUE", applied when it changes
//   VALKOR_FAKEFTDI_LOG      a file to which every frame is appended as "SERIAL HEX"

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
    int readTimeout;   // as seen by the last read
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
    int streamTransfers;          // transfers of the last stream reader, and their size
    int streamTransferSize;
};

void fakeftdi_reset(void);
void fakeftdi_add_bridge(const char* serial, const char* description);
// Knobs: "unplug", "stall", "short" (most bytes per read or transfer, 0 = no limit),
// "failfifo", "tone_hz", "tone_level", "peak" (a fixed peak word, 0 = from the tone),
// "eeprom_garbage" (an image whose checksum does not match), "noaccess" (its strings
// cannot be read: the device node cannot be opened), "eeprom_readonly" (word writes
// are acknowledged but not stored), "open_ms" (how long an open of the bridge takes),
// "eeprom_ms" (how long a read of the EEPROM takes), "fifo" (the receive FIFO in bytes,
// 4096), "reap_us" (how late the host's thread sees a finished transfer, as on a busy
// machine). 0 when the bridge exists.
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
