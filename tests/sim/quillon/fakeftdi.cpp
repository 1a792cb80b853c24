// A stand-in for libftdi1 with Quillon receivers behind its bridges; see fakeftdi.h.
// Written from the device's side: it shares no code with the driver.
#include "fakeftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PacketSize = 512; // four 0x55, marker, spare, peak word, 504 payload bytes
constexpr int PreambleLength = 4;
constexpr int PayloadBytes = 504;
constexpr int EepromSize = 256;
// The bridge's receive FIFO: what the receiver sends while the host has no transfer
// pending waits here; beyond it, bytes are lost.
constexpr std::int64_t DefaultFifo = 4096;
// A high-speed bulk packet: two modem status bytes, then data.
constexpr int UsbPacket = 512;
constexpr int StatusBytes = 2;
constexpr int PacketData = UsbPacket - StatusBytes;
// libftdi's endpoints of the bridge's one interface: it reads from 0x81, writes to 0x02.
constexpr int ReadEndpoint = 0x81;
constexpr int WriteEndpoint = 0x02;
constexpr std::uint8_t BitModeSyncFifo = 0x40;
// The bridge's transmit buffer (command bytes on their way to the receiver).
constexpr std::size_t TransmitBuffer = 1024;
constexpr int DefaultControlUs = 200;
constexpr double Pi = 3.14159265358979323846;
const double Rates[9] = {48000, 96000, 192000, 384000, 768000, 1536000, 1920000, 2560000, 3072000};

struct Bridge {
    std::string serial;
    std::string description;
    // knobs
    bool unplugged = false;
    bool stall = false;
    int shortRead = 0;
    bool failFifo = false;
    double toneHz = 7110000.0;
    double toneLevel = 0.25;
    unsigned peakOverride = 0;
    bool noAccess = false;
    bool eepromReadOnly = false;
    int openDelayMs = 0;
    int eepromDelayMs = 0;
    std::int64_t fifoSize = DefaultFifo;
    Clock::duration reap {}; // how late the host sees a finished transfer
    int controlUs = DefaultControlUs;
    int transferErrors = 0;
    // bridge
    ftdi_context* owner = nullptr;
    char handle = 0; // its address is the libusb handle of the opened device
    FakeFtdiState state {};
    std::vector<std::uint8_t> eeprom;
    std::vector<std::uint8_t> frames;
    std::uint8_t pendingFrame[11] = {};
    int pendingLength = 0;
    std::vector<std::uint8_t> transmit; // command bytes held while not in FIFO mode
    // receiver
    std::uint8_t registers[256] = {};
    bool streaming = false;
    Clock::time_point streamStart;
    double credit = 0; // bytes due before streamStart (after rate changes)
    std::int64_t generated = 0; // stream bytes made by makePacket so far
    // the stream on its way: bytes [0, placed) went into a transfer, the FIFO or were lost
    std::int64_t placed = 0;
    Clock::time_point placedAt;
    Clock::time_point lastPacketAt; // the bridge's latency timer runs from here
    std::deque<std::pair<std::int64_t, std::int64_t>> fifo; // ranges of stream bytes held
    std::int64_t fifoBytes = 0;
    std::vector<struct Transfer*> pending; // the host's transfers, in the order they fill
    std::uint8_t packet[PacketSize] = {};
    int packetPos = PacketSize;
    std::complex<double> phasor {1.0, 0.0};
};

// libusb's context of one libftdi context: who handles its events.
struct UsbContext {
    ftdi_context* ftdi = nullptr;
    bool handling = false;           // a thread holds its event lock
    std::condition_variable changed; // an event, or the event lock let go
};

struct Context {
    Bridge* bridge = nullptr;
    std::vector<std::uint8_t> eeprom;
    std::unique_ptr<UsbContext> usb;
};

std::mutex g_lock;
std::vector<std::unique_ptr<Bridge>> g_bridges;
int g_nextAddress = 4;
std::map<ftdi_context*, Context> g_contexts;
bool g_configured = false;
std::string g_controlPath;
std::string g_logPath;
long long g_controlStamp = -1;
Clock::time_point g_lastPoll;

std::uint16_t eepromChecksum(const std::vector<std::uint8_t>& image)
{
    std::uint16_t sum = 0xAAAA;
    for (std::size_t i = 0; i + 2 < image.size(); i += 2) {
        sum ^= std::uint16_t(image[i] | (image[i + 1] << 8));
        sum = std::uint16_t((sum << 1) | (sum >> 15));
    }
    return sum;
}

void putString(std::vector<std::uint8_t>& image, int& at, int table, const std::string& text)
{
    const std::string s = text.substr(0, 30);
    const int length = 2 + 2 * int(s.size());
    image[table] = std::uint8_t(at);
    image[table + 1] = std::uint8_t(length);
    image[at] = std::uint8_t(length);
    image[at + 1] = 0x03;
    for (std::size_t i = 0; i < s.size(); ++i)
        image[at + 2 + 2 * i] = std::uint8_t(s[i]);
    at += length;
}

// A 256-byte image: ids, three string descriptors from 0x40, a checksum at the end;
// the user area is what lies between the strings and the checksum.
std::vector<std::uint8_t> makeEeprom(const Bridge& b)
{
    std::vector<std::uint8_t> image(EepromSize, 0);
    image[0] = 0x01;
    image[2] = 0x03; image[3] = 0x04; // vendor 0x0403
    image[4] = 0x14; image[5] = 0x60; // product 0x6014
    image[8] = 0x80; image[9] = 0x32;
    int at = 0x40;
    putString(image, at, 0x0E, "Norlund");
    putString(image, at, 0x10, b.description);
    putString(image, at, 0x12, b.serial);
    const std::uint16_t sum = eepromChecksum(image);
    image[EepromSize - 2] = std::uint8_t(sum & 0xFF);
    image[EepromSize - 1] = std::uint8_t(sum >> 8);
    return image;
}

Bridge* addBridge(const std::string& serial, const std::string& description)
{
    auto b = std::make_unique<Bridge>();
    b->serial = serial;
    b->description = description;
    b->state.bitmode = -1;
    b->state.bus = 1;
    b->state.address = g_nextAddress++;
    b->eeprom = makeEeprom(*b);
    g_bridges.push_back(std::move(b));
    return g_bridges.back().get();
}

const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void configureFromEnvironment()
{
    if (g_configured)
        return;
    g_configured = true;
    if (const char* log = env("VALKOR_FAKEFTDI_LOG"))
        g_logPath = log;
    if (const char* control = env("VALKOR_FAKEFTDI_CONTROL"))
        g_controlPath = control;
    const char* list = env("VALKOR_FAKEFTDI_BRIDGES");
    if (!list)
        return;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ';')) {
        if (item.empty())
            continue;
        const std::size_t eq = item.find('=');
        Bridge* b = addBridge(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        if (const char* hz = env("VALKOR_FAKEFTDI_TONE_HZ"))
            b->toneHz = std::atof(hz);
        if (const char* level = env("VALKOR_FAKEFTDI_TONE_LEVEL"))
            b->toneLevel = std::atof(level);
    }
}

Bridge* find(const std::string& serial)
{
    for (auto& b : g_bridges)
        if (b->serial == serial)
            return b.get();
    return nullptr;
}

// A bulk IN transfer of the host: filled in order while pending; done when full or,
// on a silent bridge, with a short packet when the latency timer runs out.
struct Transfer {
    unsigned char* data = nullptr;
    int capacity = 0; // data bytes, without status bytes
    int filled = 0;
    // The stream bytes it holds, made only when its owner takes it: whoever merely
    // looks at the bridge does no more than count.
    std::vector<std::pair<std::int64_t, int>> ranges;
    bool done = false;
    Clock::time_point since;  // pending, or last data, since
    Clock::time_point doneAt; // when the bridge finished it
};

void stopStream(Bridge& b)
{
    b.streaming = false;
    b.state.streaming = 0;
}

void startStream(Bridge& b)
{
    b.streaming = true;
    b.state.streaming = 1;
    b.streamStart = Clock::now();
    b.credit = 0;
    b.generated = 0;
    b.placed = 0;
    b.placedAt = b.streamStart;
    b.fifo.clear();
    b.fifoBytes = 0;
    b.packetPos = PacketSize;
}

int rateId(const Bridge& b)
{
    return std::min(int(b.state.controlWord & 0xFFFF), 8);
}

double byteRate(const Bridge& b)
{
    const bool sixteen = b.state.controlWord & (1u << 17);
    const int samplesPerPacket = sixteen ? 126 : 84;
    return Rates[rateId(b)] / samplesPerPacket * PacketSize;
}

std::int64_t dueBytes(const Bridge& b, Clock::time_point now)
{
    return std::int64_t(b.credit + std::chrono::duration<double>(now - b.streamStart).count() * byteRate(b));
}

bool setKnob(Bridge& b, const std::string& knob, double value)
{
    if (knob == "unplug") {
        b.unplugged = value != 0;
        if (b.unplugged)
            stopStream(b);
    } else if (knob == "stall") {
        b.stall = value != 0;
    } else if (knob == "short") {
        b.shortRead = int(value);
    } else if (knob == "failfifo") {
        b.failFifo = value != 0;
    } else if (knob == "tone_hz") {
        b.toneHz = value;
    } else if (knob == "tone_level") {
        b.toneLevel = value;
    } else if (knob == "peak") {
        b.peakOverride = unsigned(value);
    } else if (knob == "fifo") {
        b.fifoSize = std::max<std::int64_t>(0, std::int64_t(value));
    } else if (knob == "reap_us") {
        b.reap = std::chrono::microseconds(std::max<std::int64_t>(0, std::int64_t(value)));
    } else if (knob == "control_us") {
        b.controlUs = std::max(0, int(value));
    } else if (knob == "transfer_error") {
        b.transferErrors = std::max(0, int(value));
    } else if (knob == "eeprom_ms") {
        b.eepromDelayMs = std::max(0, int(value));
    } else if (knob == "open_ms") {
        b.openDelayMs = std::max(0, int(value));
    } else if (knob == "eeprom_garbage") {
        b.eeprom[EepromSize - 1] ^= 0x5A;
    } else if (knob == "noaccess") {
        b.noAccess = value != 0;
    } else if (knob == "eeprom_readonly") {
        b.eepromReadOnly = value != 0;
    } else {
        return false;
    }
    // A thread waiting for events learns of a gone device or a new pace at once.
    for (auto& entry : g_contexts)
        if (entry.second.usb)
            entry.second.usb->changed.notify_all();
    return true;
}

void pollControlFile()
{
    if (g_controlPath.empty())
        return;
    const Clock::time_point now = Clock::now();
    if (now - g_lastPoll < std::chrono::milliseconds(20))
        return;
    g_lastPoll = now;
    struct stat st {};
    if (stat(g_controlPath.c_str(), &st) != 0)
        return;
    const long long stamp = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec + st.st_size;
    if (stamp == g_controlStamp)
        return;
    g_controlStamp = stamp;
    std::ifstream file(g_controlPath);
    std::string serial, knob;
    double value;
    while (file >> serial >> knob >> value)
        if (Bridge* b = find(serial))
            setKnob(*b, knob, value);
}

void logFrame(const Bridge& b, const std::uint8_t* frame)
{
    if (g_logPath.empty())
        return;
    if (FILE* f = std::fopen(g_logPath.c_str(), "a")) {
        std::fprintf(f, "%s ", b.serial.c_str());
        for (int i = 0; i < 11; ++i)
            std::fprintf(f, "%02x", frame[i]);
        std::fprintf(f, "\n");
        std::fclose(f);
    }
}

void logPurge(const Bridge& b, std::size_t bytes)
{
    if (g_logPath.empty())
        return;
    if (FILE* f = std::fopen(g_logPath.c_str(), "a")) {
        std::fprintf(f, "%s purged %zu\n", b.serial.c_str(), bytes);
        std::fclose(f);
    }
}

std::uint32_t argument(const std::uint8_t* frame)
{
    return std::uint32_t(frame[7]) | std::uint32_t(frame[8]) << 8 | std::uint32_t(frame[9]) << 16
           | std::uint32_t(frame[10]) << 24;
}

void catchUp(Bridge& b, Clock::time_point now);

void receiveFrame(Bridge& b, const std::uint8_t* frame)
{
    b.frames.insert(b.frames.end(), frame, frame + 11);
    logFrame(b, frame);
    for (int i = 0; i < 5; ++i)
        if (frame[i] != 0x55)
            return;
    if (frame[5] != 0x01)
        return;
    const std::uint32_t arg = argument(frame);
    switch (frame[6]) {
    case 1:
        b.state.freqWord = arg;
        break;
    case 2: {
        const bool wasStarted = b.state.controlWord & (1u << 19);
        const bool started = arg & (1u << 19);
        const Clock::time_point now = Clock::now();
        if (b.streaming && started) {
            // A new rate keeps what was due at the old one.
            catchUp(b, now);
            b.state.controlWord = arg;
            b.credit = double(b.placed);
            b.streamStart = now;
        }
        b.state.controlWord = arg;
        if (started && !wasStarted)
            startStream(b);
        else if (!started && wasStarted) {
            catchUp(b, now);
            stopStream(b);
        }
        break;
    }
    case 3:
        // Register words count only while the control word selects the SPI port.
        if (b.state.controlWord & (1u << 30)) {
            const int reg = (arg >> 8) & 0xFF;
            b.registers[reg] = std::uint8_t(arg & 0xFF);
            if (reg == 0x25)
                b.state.gain = (arg >> 4) & 0x0F;
        }
        break;
    case 4:
        b.state.attenuator = int(arg & 0x3F);
        break;
    default:
        break;
    }
}

// Command bytes that reach the receiver, which takes 11-byte frames whatever the USB
// packets.
void toReceiver(Bridge& b, const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        b.pendingFrame[b.pendingLength++] = bytes[i];
        if (b.pendingLength == 11) {
            receiveFrame(b, b.pendingFrame);
            b.pendingLength = 0;
        }
    }
}

double tunedHz(const Bridge& b)
{
    return b.state.freqWord / (4294967296.0 / 122880000.0);
}

// The next packet of the stream: the tone at its offset from the tuned frequency,
// through the attenuator and the ADC gain.
void makePacket(Bridge& b)
{
    const bool sixteen = b.state.controlWord & (1u << 17);
    const double rate = Rates[rateId(b)];
    const double gainDb = 0.5 * b.state.gain - 0.5 * b.state.attenuator;
    const double amplitude = b.toneLevel * std::pow(10.0, gainDb / 20.0);
    const double offset = b.toneHz - tunedHz(b);
    const std::complex<double> step = std::polar(1.0, 2.0 * Pi * offset / rate);
    const double fullScale = sixteen ? 32767.0 : 8388607.0;
    const int pairs = sixteen ? 126 : 84;
    const int width = sixteen ? 2 : 3;

    std::uint8_t* p = b.packet;
    std::memset(p, 0x55, PreambleLength);
    p += PreambleLength;
    *p++ = 0x01;
    *p++ = 0x00;
    unsigned peak = std::min(16383u, unsigned(std::lround(std::min(amplitude, 1.0) * 16383.0)));
    if (amplitude >= 1.0)
        peak |= 0x8000u;
    if (b.peakOverride)
        peak = b.peakOverride;
    *p++ = std::uint8_t(peak & 0xFF);
    *p++ = std::uint8_t(peak >> 8);
    for (int k = 0; k < pairs; ++k) {
        const std::complex<double> v = b.phasor * amplitude;
        b.phasor *= step;
        for (double part : {v.real(), v.imag()}) {
            const double scaled = std::clamp(part, -1.0, 1.0) * fullScale;
            const std::int32_t value = std::int32_t(std::lround(scaled));
            for (int i = 0; i < width; ++i)
                *p++ = std::uint8_t((std::uint32_t(value) >> (8 * i)) & 0xFF);
        }
    }
    b.phasor /= std::abs(b.phasor);
    b.packetPos = 0;
}

// Stream bytes [from, from + n) into out; bytes before `from` that nobody got are
// made and dropped, so the host sees the hole a loss leaves.
void produce(Bridge& b, std::int64_t from, unsigned char* out, int n)
{
    while (b.generated < from) {
        if (b.packetPos == PacketSize)
            makePacket(b);
        const int skip = int(std::min<std::int64_t>(from - b.generated, PacketSize - b.packetPos));
        b.packetPos += skip;
        b.generated += skip;
    }
    for (int i = 0; i < n;) {
        if (b.packetPos == PacketSize)
            makePacket(b);
        const int take = std::min(n - i, PacketSize - b.packetPos);
        std::memcpy(out + i, b.packet + b.packetPos, std::size_t(take));
        b.packetPos += take;
        i += take;
    }
    b.generated += n;
}

// Makes the bytes a transfer holds, in its owner's thread.
void materialize(Bridge& b, Transfer& t)
{
    int at = 0;
    for (const auto& range : t.ranges) {
        produce(b, range.first, t.data + at, range.second);
        at += range.second;
    }
    t.ranges.clear();
}

// Puts stream bytes [from, from + n) into the pending transfers, first come first
// filled; returns how many found room. `start` is when the first of them was sent.
std::int64_t fillTransfers(Bridge& b, std::int64_t from, std::int64_t n, Clock::time_point start,
                           bool held = false)
{
    std::int64_t given = 0;
    for (Transfer* t : b.pending) {
        if (given == n)
            break;
        if (t->done)
            continue;
        const int take = int(std::min<std::int64_t>(n - given, t->capacity - t->filled));
        if (!t->ranges.empty() && t->ranges.back().first + t->ranges.back().second == from + given)
            t->ranges.back().second += take;
        else
            t->ranges.emplace_back(from + given, take);
        b.state.bytesSent += std::uint64_t(take);
        t->filled += take;
        given += take;
        t->since = held ? start
                        : start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(double(given) / byteRate(b)));
        if (t->filled == t->capacity) {
            t->done = true;
            t->doneAt = t->since;
        }
    }
    return given;
}

// A transfer just submitted takes what the FIFO holds first.
void drainFifo(Bridge& b, Clock::time_point now)
{
    while (!b.fifo.empty()) {
        auto& range = b.fifo.front();
        const std::int64_t given = fillTransfers(b, range.first, range.second - range.first, now, true);
        range.first += given;
        b.fifoBytes -= given;
        if (range.first < range.second)
            return;
        b.fifo.pop_front();
    }
}

// Brings the bridge up to `now`: what the receiver sent since the last call goes to
// the pending transfers, then to the FIFO, and what the FIFO cannot hold is lost.
void catchUp(Bridge& b, Clock::time_point now)
{
    const bool producing = b.streaming && !b.stall && !b.unplugged;
    if (producing) {
        drainFifo(b, b.placedAt);
        const std::int64_t due = dueBytes(b, now);
        if (due > b.placed) {
            std::int64_t from = b.placed;
            std::int64_t n = due - from;
            const std::int64_t given = b.fifo.empty() ? fillTransfers(b, from, n, b.placedAt) : 0;
            from += given;
            n -= given;
            const std::int64_t held = std::min(n, std::max<std::int64_t>(0, b.fifoSize - b.fifoBytes));
            if (held > 0) {
                b.fifo.emplace_back(from, from + held);
                b.fifoBytes += held;
            }
            b.state.bytesLost += std::uint64_t(n - held);
            b.placed = due;
        }
    } else {
        // A receiver held up sends later what it had to send: its stream pauses.
        if (b.streaming)
            b.credit -= double(dueBytes(b, now) - b.placed);
        // A silent bridge answers the first pending transfer with a short packet
        // each time its latency timer runs out.
        const Clock::duration latency = std::chrono::milliseconds(std::max(1, b.state.latency));
        for (Transfer* t : b.pending) {
            if (t->done)
                continue;
            const Clock::time_point expiry = std::max(t->since, b.lastPacketAt) + latency;
            if (expiry > now)
                break;
            t->done = true;
            t->doneAt = expiry;
            b.lastPacketAt = expiry;
        }
    }
    if (producing)
        b.lastPacketAt = now;
    b.placedAt = now;
}

Context* contextOf(ftdi_context* ftdi)
{
    auto it = g_contexts.find(ftdi);
    return it == g_contexts.end() ? nullptr : &it->second;
}

Bridge* openBridge(ftdi_context* ftdi)
{
    Context* c = contextOf(ftdi);
    return c && c->bridge && c->bridge->owner == ftdi ? c->bridge : nullptr;
}

Bridge* bridgeOfHandle(libusb_device_handle* handle)
{
    for (auto& b : g_bridges)
        if (reinterpret_cast<libusb_device_handle*>(&b->handle) == handle && b->owner)
            return b.get();
    return nullptr;
}

// --- libusb's asynchronous transfers ---

// What libusb keeps of one transfer beside the caller's libusb_transfer.
struct UsbTransfer {
    Transfer t;                      // the bridge's side while it is pending
    std::vector<unsigned char> data; // its data bytes, without status bytes
    Bridge* bridge = nullptr;
    UsbContext* usb = nullptr;
    bool inFlight = false;
    bool cancelling = false; // a cancel was asked: another one is refused
    bool cancelled = false;  // and took effect: the callback says so
    bool timed = false;
    Clock::time_point timeoutAt;
    Clock::time_point cancelledAt;
    std::uint64_t order = 0; // submission order
};

enum class Outcome { NotYet, Completed, Cancelled, TimedOut, NoDevice };

std::map<libusb_transfer*, std::unique_ptr<UsbTransfer>> g_transfers;
std::uint64_t g_submissions = 0;

UsbContext* usbContextOf(ftdi_context* ftdi)
{
    Context* c = contextOf(ftdi);
    return c ? c->usb.get() : nullptr;
}

UsbContext* usbContextOf(libusb_context* ctx)
{
    for (auto& entry : g_contexts)
        if (reinterpret_cast<libusb_context*>(entry.second.usb.get()) == ctx)
            return entry.second.usb.get();
    return nullptr;
}

int transfersInFlight(const Bridge& b)
{
    int n = 0;
    for (const auto& entry : g_transfers)
        n += entry.second->inFlight && entry.second->bridge == &b;
    return n;
}

// Data bytes a transfer of `length` bytes holds: 510 per 512-byte packet.
int dataCapacity(int length)
{
    return length / UsbPacket * PacketData + std::max(0, length % UsbPacket - StatusBytes);
}

// Off the bridge's queue: it takes no more bytes.
void unhook(UsbTransfer& u)
{
    if (u.bridge)
        u.bridge->pending.erase(std::remove(u.bridge->pending.begin(), u.bridge->pending.end(), &u.t),
                                u.bridge->pending.end());
}

bool gone(const UsbTransfer& u)
{
    return !u.bridge || u.bridge->unplugged;
}

Outcome outcome(const UsbTransfer& u, Clock::time_point now)
{
    if (gone(u))
        return Outcome::NoDevice;
    if (u.cancelled)
        return Outcome::Cancelled;
    if (u.t.done && u.t.doneAt + u.bridge->reap <= now)
        return Outcome::Completed;
    if (u.timed && now >= u.timeoutAt)
        return Outcome::TimedOut;
    return Outcome::NotYet;
}

Clock::time_point finishedAt(const UsbTransfer& u, Clock::time_point now)
{
    if (u.cancelled)
        return u.cancelledAt;
    return u.t.done ? u.t.doneAt : now;
}

// The transfer's buffer as the bridge sent it: per packet two status bytes, then up to
// 510 data bytes. A transfer that ends before it is full ends with a short packet, one
// of status bytes only when its data filled whole packets.
int layOut(libusb_transfer& x, const unsigned char* data, int n, bool endsShort)
{
    int at = 0;
    int used = 0;
    while (used < n || (endsShort && used == n && n % PacketData == 0)) {
        const int take = std::min(PacketData, n - used);
        if (at + StatusBytes + take > x.length)
            break;
        x.buffer[at] = 0x32;
        x.buffer[at + 1] = 0x60;
        std::memcpy(x.buffer + at + StatusBytes, data + used, std::size_t(take));
        at += StatusBytes + take;
        used += take;
        if (take < PacketData)
            break;
    }
    return at;
}

// The transfer's end as its callback sees it.
void finish(libusb_transfer& x, UsbTransfer& u, Outcome how)
{
    unhook(u);
    Bridge* b = gone(u) ? nullptr : u.bridge;
    int n = 0;
    if (b) {
        materialize(*b, u.t);
        n = u.t.filled;
    }
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    switch (how) {
    case Outcome::Completed:
        if (b->transferErrors > 0) {
            --b->transferErrors;
            status = LIBUSB_TRANSFER_ERROR;
            n = 0;
        }
        break;
    case Outcome::Cancelled:
        status = LIBUSB_TRANSFER_CANCELLED;
        break;
    case Outcome::TimedOut:
        status = LIBUSB_TRANSFER_TIMED_OUT;
        break;
    default:
        status = LIBUSB_TRANSFER_NO_DEVICE;
        break;
    }
    const bool endsShort = status == LIBUSB_TRANSFER_COMPLETED && n < dataCapacity(x.length);
    x.actual_length = layOut(x, u.data.data(), n, endsShort);
    if (status == LIBUSB_TRANSFER_COMPLETED && (x.flags & LIBUSB_TRANSFER_SHORT_NOT_OK) && x.actual_length != x.length)
        status = LIBUSB_TRANSFER_ERROR;
    x.status = status;
    u.inFlight = false;
}

void freeTransfer(libusb_transfer* x)
{
    if (!x)
        return;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        const auto it = g_transfers.find(x);
        if (it != g_transfers.end()) {
            UsbTransfer& u = *it->second;
            // Not allowed while in flight: counted, so a test sees it.
            if (u.inFlight) {
                unhook(u);
                if (u.bridge)
                    ++u.bridge->state.transfersAbandoned;
            }
            g_transfers.erase(it);
        }
    }
    if ((x->flags & LIBUSB_TRANSFER_FREE_BUFFER) && x->buffer)
        std::free(x->buffer);
    std::free(x);
}

// Transfers in flight that a close or a free of their context leaves behind.
void abandon(Bridge* bridge, UsbContext* usb)
{
    for (auto& entry : g_transfers) {
        UsbTransfer& u = *entry.second;
        if (!u.inFlight || (bridge && u.bridge != bridge) || (usb && u.usb != usb))
            continue;
        unhook(u);
        if (u.bridge)
            ++u.bridge->state.transfersAbandoned;
        u.inFlight = false;
        u.usb = nullptr;
    }
}

// Runs, in the thread that holds the event lock of `usb`, the callbacks of its
// transfers that are over, in the order they ended. The lock is let go around each
// callback, which may submit, cancel or free transfers.
void runCallbacks(std::unique_lock<std::mutex>& lock, UsbContext* usb)
{
    const Clock::time_point now = Clock::now();
    std::vector<std::tuple<Clock::time_point, std::uint64_t, libusb_transfer*>> over;
    for (auto& entry : g_transfers) {
        const UsbTransfer& u = *entry.second;
        if (u.inFlight && u.usb == usb && outcome(u, now) != Outcome::NotYet)
            over.emplace_back(finishedAt(u, now), u.order, entry.first);
    }
    std::sort(over.begin(), over.end());
    for (const auto& item : over) {
        libusb_transfer* x = std::get<2>(item);
        const auto it = g_transfers.find(x);
        if (it == g_transfers.end() || !it->second->inFlight)
            continue;
        const Outcome how = outcome(*it->second, Clock::now());
        if (how == Outcome::NotYet)
            continue;
        finish(*x, *it->second, how);
        const libusb_transfer_cb_fn callback = x->callback;
        const std::uint8_t flags = x->flags;
        lock.unlock();
        if (callback)
            callback(x);
        if (flags & LIBUSB_TRANSFER_FREE_TRANSFER)
            freeTransfer(x);
        lock.lock();
    }
}

bool anyOver(UsbContext* usb, Clock::time_point now)
{
    for (const auto& entry : g_transfers)
        if (entry.second->inFlight && entry.second->usb == usb && outcome(*entry.second, now) != Outcome::NotYet)
            return true;
    return false;
}

// When something may next happen to the transfers of `usb`.
Clock::time_point nextChange(UsbContext* usb, Bridge* b, Clock::time_point now, Clock::time_point deadline)
{
    Clock::time_point wake = deadline;
    for (const auto& entry : g_transfers) {
        const UsbTransfer& u = *entry.second;
        if (!u.inFlight || u.usb != usb || gone(u))
            continue;
        if (u.t.done)
            wake = std::min(wake, u.t.doneAt + u.bridge->reap);
        if (u.timed)
            wake = std::min(wake, u.timeoutAt);
    }
    if (b && !b->unplugged) {
        for (const Transfer* t : b->pending) {
            if (t->done)
                continue;
            if (b->streaming && !b->stall)
                wake = std::min(wake, now + std::chrono::microseconds(
                                          std::int64_t((t->capacity - t->filled) / byteRate(*b) * 1e6) + 1));
            else
                wake = std::min(wake, std::max(t->since, b->lastPacketAt)
                                          + std::chrono::milliseconds(std::max(1, b->state.latency)));
            break;
        }
    }
    // Knobs from the control file are read at most every 20 ms.
    if (!g_controlPath.empty())
        wake = std::min(wake, now + std::chrono::milliseconds(20));
    return wake;
}

// libusb_handle_events_timeout_completed: the callbacks of what ended, or a wait for
// the thread that handles events meanwhile.
int handleEvents(libusb_context* ctx, const struct timeval* tv, int* completed)
{
    if (!tv || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)
        return LIBUSB_ERROR_INVALID_PARAM;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    std::unique_lock<std::mutex> lock(g_lock);
    UsbContext* usb = usbContextOf(ctx);
    if (!usb) {
        lock.unlock();
        std::this_thread::sleep_until(deadline);
        return 0;
    }
    if (usb->handling) {
        usb->changed.wait_until(lock, deadline, [usb] { return !usb->handling; });
        return 0;
    }
    if (completed && *completed)
        return 0;
    usb->handling = true;
    for (;;) {
        pollControlFile();
        const Clock::time_point now = Clock::now();
        Bridge* b = openBridge(usb->ftdi);
        if (b)
            catchUp(*b, now);
        if (anyOver(usb, now) || now >= deadline)
            break;
        usb->changed.wait_until(lock, nextChange(usb, b, now, deadline));
    }
    runCallbacks(lock, usb);
    usb->handling = false;
    usb->changed.notify_all();
    return 0;
}

// A synchronous call handles events while it waits, when no other thread does.
void pumpEvents(ftdi_context* ftdi)
{
    std::unique_lock<std::mutex> lock(g_lock);
    UsbContext* usb = usbContextOf(ftdi);
    if (!usb || usb->handling)
        return;
    usb->handling = true;
    if (Bridge* b = openBridge(ftdi))
        catchUp(*b, Clock::now());
    runCallbacks(lock, usb);
    usb->handling = false;
    usb->changed.notify_all();
}

// A request over the bus: a control request takes its while, and meanwhile its thread
// handles events as libusb's synchronous calls do.
void busRequest(ftdi_context* ftdi, bool control)
{
    int us = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Bridge* b = openBridge(ftdi);
        if (!b || b->unplugged)
            return;
        us = control ? b->controlUs : 0;
    }
    if (us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    pumpEvents(ftdi);
}

} // namespace

// --- the control API ---

FAKE_EXPORT void fakeftdi_reset(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_configured = true;
    for (auto& entry : g_contexts) {
        entry.second.bridge = nullptr;
        entry.first->usb_dev = nullptr;
    }
    // Their bridges go: transfers still in flight end as on a gone device.
    for (auto& entry : g_transfers)
        entry.second->bridge = nullptr;
    g_bridges.clear();
    g_nextAddress = 4;
}

FAKE_EXPORT void fakeftdi_add_bridge(const char* serial, const char* description)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_configured = true;
    addBridge(serial ? serial : "", description ? description : "");
}

FAKE_EXPORT int fakeftdi_set(const char* serial, const char* knob, double value)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = find(serial);
    return b && setKnob(*b, knob, value) ? 0 : -1;
}

FAKE_EXPORT int fakeftdi_frames(const char* serial, unsigned char* out, int maxFrames)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = find(serial);
    if (!b)
        return -1;
    const int count = int(b->frames.size() / 11);
    if (out && count > 0 && maxFrames > 0)
        std::memcpy(out, b->frames.data(), std::size_t(std::min(count, maxFrames)) * 11);
    return count;
}

FAKE_EXPORT void fakeftdi_clear_frames(const char* serial)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (Bridge* b = find(serial))
        b->frames.clear();
}

FAKE_EXPORT int fakeftdi_state(const char* serial, FakeFtdiState* state)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = find(serial);
    if (!b || !state)
        return -1;
    catchUp(*b, Clock::now());
    *state = b->state;
    state->open = b->owner != nullptr;
    state->backlog = double(b->fifoBytes);
    state->commandBytesHeld = b->transmit.size();
    state->transfersInFlight = transfersInFlight(*b);
    return 0;
}

FAKE_EXPORT int fakeftdi_eeprom(const char* serial, unsigned char* out, int size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = find(serial);
    if (!b || size < int(b->eeprom.size()))
        return -1;
    std::memcpy(out, b->eeprom.data(), b->eeprom.size());
    return int(b->eeprom.size());
}

FAKE_EXPORT int fakeftdi_set_eeprom(const char* serial, const unsigned char* in, int size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = find(serial);
    if (!b || size != int(b->eeprom.size()))
        return -1;
    std::memcpy(b->eeprom.data(), in, std::size_t(size));
    return 0;
}

// --- libftdi1 ---

FAKE_EXPORT ftdi_context* ftdi_new(void)
{
    auto* ftdi = static_cast<ftdi_context*>(std::calloc(1, sizeof(ftdi_context)));
    if (!ftdi)
        return nullptr;
    ftdi->usb_read_timeout = 5000;
    ftdi->usb_write_timeout = 5000;
    // The one interface of a single-channel bridge.
    ftdi->interface = 0;
    ftdi->index = INTERFACE_A;
    ftdi->in_ep = WriteEndpoint;
    ftdi->out_ep = ReadEndpoint;
    std::lock_guard<std::mutex> lock(g_lock);
    configureFromEnvironment();
    Context& c = g_contexts[ftdi];
    c.usb = std::make_unique<UsbContext>();
    c.usb->ftdi = ftdi;
    ftdi->usb_ctx = reinterpret_cast<libusb_context*>(c.usb.get());
    return ftdi;
}

FAKE_EXPORT int ftdi_usb_close(ftdi_context* ftdi)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = openBridge(ftdi);
    if (!b)
        return -3;
    abandon(b, nullptr);
    b->owner = nullptr;
    stopStream(*b);
    b->pending.clear();
    contextOf(ftdi)->bridge = nullptr;
    ftdi->usb_dev = nullptr;
    return 0;
}

FAKE_EXPORT void ftdi_free(ftdi_context* ftdi)
{
    if (!ftdi)
        return;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (Bridge* b = openBridge(ftdi)) {
            b->owner = nullptr;
            stopStream(*b);
            b->pending.clear();
        }
        abandon(nullptr, usbContextOf(ftdi));
        g_contexts.erase(ftdi);
    }
    std::free(ftdi);
}

FAKE_EXPORT int ftdi_usb_find_all(ftdi_context* ftdi, ftdi_device_list** devlist, int, int)
{
    if (!ftdi || !devlist)
        return -1;
    std::lock_guard<std::mutex> lock(g_lock);
    pollControlFile();
    *devlist = nullptr;
    ftdi_device_list** tail = devlist;
    int count = 0;
    for (auto& b : g_bridges) {
        if (b->unplugged)
            continue;
        auto* node = static_cast<ftdi_device_list*>(std::calloc(1, sizeof(ftdi_device_list)));
        node->dev = reinterpret_cast<libusb_device*>(b.get());
        *tail = node;
        tail = &node->next;
        ++count;
    }
    return count;
}

FAKE_EXPORT void ftdi_list_free(ftdi_device_list** devlist)
{
    if (!devlist)
        return;
    for (ftdi_device_list* d = *devlist; d;) {
        ftdi_device_list* next = d->next;
        std::free(d);
        d = next;
    }
    *devlist = nullptr;
}

static Bridge* bridgeOf(libusb_device* dev)
{
    for (auto& b : g_bridges)
        if (reinterpret_cast<libusb_device*>(b.get()) == dev)
            return b.get();
    return nullptr;
}

static void copyString(char* out, int size, const std::string& s)
{
    if (!out || size <= 0)
        return;
    std::strncpy(out, s.c_str(), std::size_t(size - 1));
    out[size - 1] = '\0';
}

FAKE_EXPORT int ftdi_usb_get_strings(ftdi_context* ftdi, libusb_device* dev, char* manufacturer, int mnf_len,
                                     char* description, int desc_len, char* serial, int serial_len)
{
    if (!ftdi)
        return -1;
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = bridgeOf(dev);
    if (!b || b->unplugged || b->noAccess)
        return -4; // "libusb_open() failed"
    copyString(manufacturer, mnf_len, "Norlund");
    copyString(description, desc_len, b->description);
    copyString(serial, serial_len, b->serial);
    return 0;
}

FAKE_EXPORT int ftdi_usb_open_dev(ftdi_context* ftdi, libusb_device* dev)
{
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Context* c = contextOf(ftdi);
        Bridge* b = bridgeOf(dev);
        if (!c || !b || b->unplugged || b->noAccess)
            return -4; // "libusb_open() failed"
        if (b->owner)
            return -5; // the interface is claimed by another context
        b->owner = ftdi;
        c->bridge = b;
        ++b->state.opens;
        b->state.bitmode = -1;
        b->lastPacketAt = Clock::now();
        delayMs = b->openDelayMs;
        // What the library learns from the descriptors: an FT232H (product 0x6014) on a
        // high-speed port.
        ftdi->usb_dev = reinterpret_cast<libusb_device_handle*>(&b->handle);
        ftdi->type = TYPE_232H;
        ftdi->max_packet_size = UsbPacket;
    }
    // A real open claims the interface and sets the configuration over the bus.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return 0;
}

#define WITH_BRIDGE(ftdi, error)            \
    std::lock_guard<std::mutex> lock(g_lock); \
    Bridge* b = openBridge(ftdi);           \
    if (!b || b->unplugged)                 \
        return error;

FAKE_EXPORT int ftdi_usb_reset(ftdi_context* ftdi)
{
    busRequest(ftdi, true);
    WITH_BRIDGE(ftdi, -2)
    ++b->state.resets;
    return 0;
}

// Synchronous FIFO mode passes what the transmit buffer holds on to the receiver.
FAKE_EXPORT int ftdi_set_bitmode(ftdi_context* ftdi, unsigned char, unsigned char mode)
{
    busRequest(ftdi, true);
    WITH_BRIDGE(ftdi, -2)
    if (mode == BitModeSyncFifo && b->failFifo)
        return -1;
    b->state.bitmode = mode;
    if (mode == BitModeSyncFifo) {
        toReceiver(*b, b->transmit.data(), b->transmit.size());
        b->transmit.clear();
    }
    return 0;
}

FAKE_EXPORT int ftdi_set_latency_timer(ftdi_context* ftdi, unsigned char latency)
{
    if (latency < 1)
        return -1;
    busRequest(ftdi, true);
    WITH_BRIDGE(ftdi, -3)
    b->state.latency = latency;
    return 0;
}

FAKE_EXPORT int ftdi_read_data_set_chunksize(ftdi_context* ftdi, unsigned int chunksize)
{
    WITH_BRIDGE(ftdi, -1)
    b->state.inChunk = chunksize;
    return 0;
}

FAKE_EXPORT int ftdi_write_data_set_chunksize(ftdi_context* ftdi, unsigned int chunksize)
{
    WITH_BRIDGE(ftdi, -1)
    b->state.outChunk = chunksize;
    return 0;
}

FAKE_EXPORT int ftdi_setflowctrl(ftdi_context* ftdi, int flowctrl)
{
    busRequest(ftdi, true);
    WITH_BRIDGE(ftdi, -1)
    b->state.flow = flowctrl;
    return 0;
}

// Drops the command bytes still in the transmit buffer.
FAKE_EXPORT int ftdi_tcoflush(ftdi_context* ftdi)
{
    busRequest(ftdi, true);
    WITH_BRIDGE(ftdi, -2)
    if (!b->transmit.empty()) {
        b->state.commandBytesPurged += b->transmit.size();
        logPurge(*b, b->transmit.size());
        b->transmit.clear();
    }
    return 0;
}

// Drops what the receive FIFO holds: the stream goes on from here.
FAKE_EXPORT int ftdi_tciflush(ftdi_context* ftdi)
{
    busRequest(ftdi, true);
    WITH_BRIDGE(ftdi, -2)
    ++b->state.purges;
    if (b->streaming)
        startStream(*b);
    return 0;
}

// As libftdi1 1.5 does it: the transmit buffer first, then the receive side.
FAKE_EXPORT int ftdi_tcioflush(ftdi_context* ftdi)
{
    if (!ftdi || !ftdi->usb_dev)
        return -3;
    if (ftdi_tcoflush(ftdi) < 0)
        return -1;
    if (ftdi_tciflush(ftdi) < 0)
        return -2;
    return 0;
}

// A bulk write to the bridge: into its transmit buffer, which passes it on to the
// receiver at once in synchronous FIFO mode and holds it otherwise; a write that does
// not fit times out.
FAKE_EXPORT int ftdi_write_data(ftdi_context* ftdi, const unsigned char* buf, int size)
{
    if (!ftdi || !ftdi->usb_dev)
        return -666;
    busRequest(ftdi, false);
    int timeoutMs = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Bridge* b = openBridge(ftdi);
        if (!b)
            return -666;
        if (b->unplugged)
            return -1;
        if (size <= 0)
            return 0;
        if (b->state.bitmode == BitModeSyncFifo) {
            toReceiver(*b, buf, std::size_t(size));
            return size;
        }
        const std::size_t room = TransmitBuffer - std::min(TransmitBuffer, b->transmit.size());
        b->transmit.insert(b->transmit.end(), buf, buf + std::min(room, std::size_t(size)));
        if (std::size_t(size) <= room)
            return size;
        timeoutMs = ftdi->usb_write_timeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, timeoutMs)));
    return -1;
}

FAKE_EXPORT int ftdi_read_eeprom(ftdi_context* ftdi)
{
    busRequest(ftdi, true);
    int delayMs = 0;
    {
        WITH_BRIDGE(ftdi, -1)
        contextOf(ftdi)->eeprom = b->eeprom;
        delayMs = b->eepromDelayMs;
    }
    // A real read is one control transfer per 16-bit word.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return 0;
}

FAKE_EXPORT int ftdi_get_eeprom_value(ftdi_context* ftdi, enum ftdi_eeprom_value value_name, int* value)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Context* c = contextOf(ftdi);
    if (!c || !value || value_name != CHIP_SIZE)
        return -1;
    *value = c->eeprom.empty() ? -1 : int(c->eeprom.size());
    return 0;
}

FAKE_EXPORT int ftdi_get_eeprom_buf(ftdi_context* ftdi, unsigned char* buf, int size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Context* c = contextOf(ftdi);
    if (!c || !buf || c->eeprom.empty())
        return -1;
    std::memcpy(buf, c->eeprom.data(), std::size_t(std::min(size, int(c->eeprom.size()))));
    return 0;
}

FAKE_EXPORT int ftdi_set_eeprom_buf(ftdi_context* ftdi, const unsigned char* buf, int size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Context* c = contextOf(ftdi);
    if (!c || !buf || size <= 0 || size > EepromSize)
        return -1;
    c->eeprom.assign(buf, buf + size);
    return 0;
}

// libftdi1 1.5 writes only an image that its own ftdi_eeprom_build made for the
// connected device; this stand-in builds none.
FAKE_EXPORT int ftdi_write_eeprom(ftdi_context* ftdi)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!ftdi || !ftdi->usb_dev || !openBridge(ftdi)) {
        if (ftdi)
            ftdi->error_str = "USB device unavailable";
        return -2;
    }
    ftdi->error_str = "EEPROM not initialized for the connected device";
    return -3;
}

FAKE_EXPORT const char* ftdi_get_error_string(ftdi_context* ftdi)
{
    return ftdi && ftdi->error_str ? ftdi->error_str : "fake libftdi1";
}

// --- libusb, for the devices and handles handed out above ---

namespace {

// The bytes before the end of the last string descriptor: the bridge's identity.
int protectedBytes(const std::vector<std::uint8_t>& image)
{
    const int size = int(image.size());
    int end = 0x14;
    for (int entry = 0x0E; entry <= 0x12; entry += 2)
        if (image[std::size_t(entry + 1)])
            end = std::max(end, (image[std::size_t(entry)] & (size - 1)) + image[std::size_t(entry + 1)]);
    return end;
}

int eepromWrite(Bridge& b, std::uint16_t value, std::uint16_t index)
{
    const int words = int(b.eeprom.size() / 2);
    const int word = index % words;
    ++b.state.eepromWords;
    const std::uint16_t old = std::uint16_t(b.eeprom[std::size_t(2 * word)] | b.eeprom[std::size_t(2 * word + 1)] << 8);
    if (old != value && word != words - 1 && 2 * word < protectedBytes(b.eeprom))
        ++b.state.eepromForeign;
    if (b.eepromReadOnly)
        return 0;
    b.eeprom[std::size_t(2 * word)] = std::uint8_t(value & 0xFF);
    b.eeprom[std::size_t(2 * word + 1)] = std::uint8_t(value >> 8);
    return 0;
}

} // namespace

constexpr std::uint8_t VendorOut = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE | LIBUSB_ENDPOINT_OUT;
constexpr std::uint8_t VendorIn = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE | LIBUSB_ENDPOINT_IN;

FAKE_EXPORT int libusb_control_transfer(libusb_device_handle* dev_handle, std::uint8_t request_type,
                                        std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                                        unsigned char* data, std::uint16_t wLength, unsigned int)
{
    ftdi_context* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (Bridge* b = bridgeOfHandle(dev_handle))
            owner = b->owner;
    }
    if (owner)
        busRequest(owner, true);
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = bridgeOfHandle(dev_handle);
    if (!b || b->unplugged)
        return LIBUSB_ERROR_NO_DEVICE;
    if (request_type == VendorOut && bRequest == 0x91 && wLength == 0)
        return eepromWrite(*b, wValue, wIndex);
    if (request_type == VendorIn && bRequest == 0x90 && wLength == 2 && data) {
        const std::size_t word = wIndex % (b->eeprom.size() / 2);
        data[0] = b->eeprom[2 * word];
        data[1] = b->eeprom[2 * word + 1];
        return 2;
    }
    // The bridge stalls requests it does not know.
    return LIBUSB_ERROR_PIPE;
}

FAKE_EXPORT std::uint8_t libusb_get_bus_number(libusb_device* dev)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = bridgeOf(dev);
    return b ? std::uint8_t(b->state.bus) : 0;
}

FAKE_EXPORT std::uint8_t libusb_get_device_address(libusb_device* dev)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = bridgeOf(dev);
    return b ? std::uint8_t(b->state.address) : 0;
}

// --- libusb's asynchronous transfers, on the bridge's read endpoint ---

FAKE_EXPORT libusb_transfer* libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    const std::size_t size =
        sizeof(libusb_transfer) + std::size_t(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* x = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (!x)
        return nullptr;
    x->num_iso_packets = iso_packets;
    std::lock_guard<std::mutex> lock(g_lock);
    g_transfers[x] = std::make_unique<UsbTransfer>();
    return x;
}

FAKE_EXPORT void libusb_free_transfer(libusb_transfer* transfer)
{
    freeTransfer(transfer);
}

// Only bulk transfers from the bridge's read endpoint are modelled; the kernel refuses
// a transfer type that does not match an endpoint, and one the bridge has not.
FAKE_EXPORT int libusb_submit_transfer(libusb_transfer* transfer)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto it = g_transfers.find(transfer);
    if (it == g_transfers.end())
        return LIBUSB_ERROR_INVALID_PARAM;
    UsbTransfer& u = *it->second;
    if (u.inFlight)
        return LIBUSB_ERROR_BUSY;
    Bridge* b = bridgeOfHandle(transfer->dev_handle);
    if (!b || b->unplugged)
        return LIBUSB_ERROR_NO_DEVICE;
    if (transfer->type > LIBUSB_TRANSFER_TYPE_BULK_STREAM)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || transfer->endpoint != ReadEndpoint)
        return LIBUSB_ERROR_IO;
    if (transfer->length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->length > 0 && !transfer->buffer)
        return LIBUSB_ERROR_IO;
    const Clock::time_point now = Clock::now();
    catchUp(*b, now);
    const int capacity = dataCapacity(transfer->length);
    if (u.data.size() < std::size_t(capacity))
        u.data.resize(std::size_t(capacity));
    u.t.data = u.data.data();
    u.t.capacity = b->shortRead > 0 ? std::min(capacity, b->shortRead) : capacity;
    u.t.filled = 0;
    u.t.ranges.clear();
    u.t.done = false;
    u.t.since = now;
    u.bridge = b;
    u.usb = usbContextOf(b->owner);
    u.inFlight = true;
    u.cancelling = false;
    u.cancelled = false;
    u.timed = transfer->timeout > 0;
    u.timeoutAt = now + std::chrono::milliseconds(transfer->timeout);
    u.order = ++g_submissions;
    b->pending.push_back(&u.t);
    drainFifo(*b, now);
    b->state.transferSize = transfer->length;
    return 0;
}

FAKE_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto it = g_transfers.find(transfer);
    if (it == g_transfers.end() || !it->second->inFlight || it->second->cancelling)
        return LIBUSB_ERROR_NOT_FOUND;
    UsbTransfer& u = *it->second;
    u.cancelling = true;
    if (gone(u))
        return LIBUSB_ERROR_NO_DEVICE;
    const Clock::time_point now = Clock::now();
    catchUp(*u.bridge, now);
    // Already over: its callback still reports it completed.
    if (u.t.done)
        return LIBUSB_ERROR_NOT_FOUND;
    unhook(u);
    u.cancelled = true;
    u.cancelledAt = now;
    ++u.bridge->state.transfersCancelled;
    if (u.usb)
        u.usb->changed.notify_all();
    return 0;
}

FAKE_EXPORT int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed)
{
    return handleEvents(ctx, tv, completed);
}

FAKE_EXPORT int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return handleEvents(ctx, tv, nullptr);
}
