// A stand-in for libftdi1 with Quillon receivers behind its bridges; see fakeftdi.h.
// Written from the device's side: it shares no code with the driver.
#include "fakeftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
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
    // bridge
    ftdi_context* owner = nullptr;
    char handle = 0; // its address is the libusb handle of the opened device
    FakeFtdiState state {};
    std::vector<std::uint8_t> eeprom;
    std::vector<std::uint8_t> frames;
    std::uint8_t pendingFrame[11] = {};
    int pendingLength = 0;
    // receiver
    std::uint8_t registers[256] = {};
    bool streaming = false;
    Clock::time_point streamStart;
    double credit = 0; // bytes due before streamStart (after rate changes)
    std::int64_t generated = 0; // stream bytes made by makePacket so far
    // the stream on its way: bytes [0, placed) went into a transfer, the FIFO or were lost
    std::int64_t placed = 0;
    Clock::time_point placedAt;
    std::deque<std::pair<std::int64_t, std::int64_t>> fifo; // ranges of stream bytes held
    std::int64_t fifoBytes = 0;
    std::vector<struct Transfer*> pending; // the host's transfers, in the order they fill
    std::uint8_t packet[PacketSize] = {};
    int packetPos = PacketSize;
    std::complex<double> phasor {1.0, 0.0};
};

struct Context {
    Bridge* bridge = nullptr;
    std::vector<std::uint8_t> eeprom;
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
        Clock::time_point at = b.placedAt;
        for (Transfer* t : b.pending) {
            if (t->done)
                continue;
            const Clock::time_point expiry = std::max(t->since, at) + latency;
            if (expiry > now)
                break;
            t->done = true;
            t->doneAt = expiry;
            at = expiry;
        }
    }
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
    *state = b->state;
    state->open = b->owner != nullptr;
    catchUp(*b, Clock::now());
    state->backlog = double(b->fifoBytes);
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
    std::lock_guard<std::mutex> lock(g_lock);
    configureFromEnvironment();
    g_contexts[ftdi] = Context();
    return ftdi;
}

FAKE_EXPORT int ftdi_usb_close(ftdi_context* ftdi)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Bridge* b = openBridge(ftdi);
    if (!b)
        return -3;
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
    WITH_BRIDGE(ftdi, -2)
    ++b->state.resets;
    return 0;
}

FAKE_EXPORT int ftdi_set_bitmode(ftdi_context* ftdi, unsigned char, unsigned char mode)
{
    WITH_BRIDGE(ftdi, -2)
    if (mode == 0x40 && b->failFifo)
        return -1;
    b->state.bitmode = mode;
    return 0;
}

FAKE_EXPORT int ftdi_set_latency_timer(ftdi_context* ftdi, unsigned char latency)
{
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
    WITH_BRIDGE(ftdi, -1)
    b->state.flow = flowctrl;
    return 0;
}

FAKE_EXPORT int ftdi_tcioflush(ftdi_context* ftdi)
{
    WITH_BRIDGE(ftdi, -1)
    ++b->state.purges;
    if (b->streaming)
        startStream(*b);
    return 0;
}

FAKE_EXPORT int ftdi_write_data(ftdi_context* ftdi, const unsigned char* buf, int size)
{
    WITH_BRIDGE(ftdi, -666)
    // The receiver takes 11-byte frames, whatever the USB packets.
    for (int i = 0; i < size; ++i) {
        b->pendingFrame[b->pendingLength++] = buf[i];
        if (b->pendingLength == 11) {
            receiveFrame(*b, b->pendingFrame);
            b->pendingLength = 0;
        }
    }
    return size;
}

// One synchronous read: a transfer is pending only while the call runs, so what the
// receiver sends between two calls waits in the FIFO or is lost.
FAKE_EXPORT int ftdi_read_data(ftdi_context* ftdi, unsigned char* buf, int size)
{
    if (!ftdi || !ftdi->usb_dev)
        return -666;
    if (size <= 0)
        return -1;
    const int timeout = std::max(1, ftdi->usb_read_timeout);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    Transfer t;
    t.data = buf;
    Bridge* b = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        pollControlFile();
        b = openBridge(ftdi);
        if (!b || b->unplugged)
            return -666;
        const Clock::time_point now = Clock::now();
        catchUp(*b, now);
        b->state.readTimeout = timeout;
        t.capacity = b->shortRead > 0 ? std::min(size, b->shortRead) : size;
        t.since = now;
        b->pending.push_back(&t);
        drainFifo(*b, now);
    }
    int result = 0;
    Clock::time_point returnAt = deadline;
    for (;;) {
        std::unique_lock<std::mutex> lock(g_lock);
        pollControlFile();
        Bridge* current = openBridge(ftdi);
        const Clock::time_point now = Clock::now();
        if (current != b || b->unplugged) {
            if (current == b)
                b->pending.erase(std::find(b->pending.begin(), b->pending.end(), &t));
            return -666;
        }
        catchUp(*b, now);
        if (t.filled == t.capacity || now >= deadline) {
            b->pending.erase(std::find(b->pending.begin(), b->pending.end(), &t));
            materialize(*b, t);
            result = t.filled;
            returnAt = t.filled == t.capacity ? t.since + b->reap : now;
            break;
        }
        const double rate = b->streaming && !b->stall ? byteRate(*b) : 0.0;
        Clock::time_point wake = deadline;
        if (rate > 0)
            wake = std::min(deadline, now + std::chrono::microseconds(
                                                std::int64_t((t.capacity - t.filled) / rate * 1e6) + 1));
        lock.unlock();
        std::this_thread::sleep_until(wake);
    }
    // The caller sees the finished transfer only when its thread runs again.
    std::this_thread::sleep_until(returnAt);
    return result;
}

namespace {

struct StreamTransfer {
    Transfer t;
    std::vector<unsigned char> buffer;
    bool retired = false;
};

// The status bytes the bridge puts in front of every packet's data.
void deliver(StreamTransfer& s, FTDIStreamCallback* callback, void* userdata)
{
    unsigned char packet[UsbPacket];
    packet[0] = 0x32;
    packet[1] = 0x60;
    const int payload = UsbPacket - StatusBytes;
    int res = 0;
    // As the library does: one call per packet, the result of the last one decides.
    for (int at = 0; at < s.t.filled || (at == 0 && s.t.filled == 0); at += payload) {
        const int length = std::min(payload, s.t.filled - at);
        std::memcpy(packet + StatusBytes, s.t.data + at, std::size_t(length));
        res = callback(packet + StatusBytes, length, nullptr, userdata);
        if (s.t.filled == 0)
            break;
    }
    s.retired = res != 0;
}

} // namespace

// ftdi_read_data_submit and its done and cancel calls are left out on purpose: in
// libftdi1 1.5 every submitted read fills the context's one read buffer, and a read not
// yet full is submitted again behind the others, so several in flight mix up the
// stream's order. A program that calls them does not link against this fake.

// The stream reader of libftdi1: numTransfers transfers of packetsPerTransfer packets,
// each handed back to the bridge as soon as its callback returned 0. Only a callback
// returning non-zero retires a transfer; the stream ends when one turn of the event
// loop (the read time-out) saw no transfer finish, or on an error.
FAKE_EXPORT int ftdi_readstream(ftdi_context* ftdi, FTDIStreamCallback* callback, void* userdata,
                                int packetsPerTransfer, int numTransfers)
{
    if (ftdi->type != TYPE_2232H && ftdi->type != TYPE_232H) {
        std::fprintf(stderr, "Device doesn't support synchronous FIFO mode\n");
        return 1;
    }
    if (ftdi_set_bitmode(ftdi, 0xff, BITMODE_RESET) < 0) {
        std::fprintf(stderr, "Can't reset mode\n");
        return 1;
    }
    if (ftdi_tcioflush(ftdi) < 0) {
        std::fprintf(stderr, "Can't flush FIFOs & buffers\n");
        return 1;
    }
    if (packetsPerTransfer <= 0 || numTransfers <= 0)
        return 1;
    const int packetSize = int(ftdi->max_packet_size);
    std::vector<std::unique_ptr<StreamTransfer>> transfers;
    Bridge* b = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        b = openBridge(ftdi);
        if (!b)
            return 1;
        const Clock::time_point now = Clock::now();
        catchUp(*b, now);
        b->state.streamTransfers = numTransfers;
        b->state.streamTransferSize = packetsPerTransfer * packetSize;
        for (int i = 0; i < numTransfers; ++i) {
            auto s = std::make_unique<StreamTransfer>();
            s->buffer.resize(std::size_t(packetsPerTransfer * (packetSize - StatusBytes)));
            s->t.data = s->buffer.data();
            s->t.capacity = b->shortRead > 0 ? std::min(b->shortRead, int(s->buffer.size())) : int(s->buffer.size());
            s->t.since = now;
            b->pending.push_back(&s->t);
            transfers.push_back(std::move(s));
        }
    }
    const auto unhook = [&]() {
        for (auto& s : transfers)
            b->pending.erase(std::remove(b->pending.begin(), b->pending.end(), &s->t), b->pending.end());
    };
    if (ftdi_set_bitmode(ftdi, 0xff, BITMODE_SYNCFF) < 0) {
        // As the library does: the transfers stay submitted and the result is 0.
        std::fprintf(stderr, "Can't set synchronous fifo mode: %s\n", ftdi_get_error_string(ftdi));
        std::lock_guard<std::mutex> lock(g_lock);
        if (openBridge(ftdi) == b)
            unhook();
        return 0;
    }
    int result = 0;
    Clock::time_point progressAt = Clock::now() + std::chrono::seconds(1);
    while (!result) {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(std::max(0, ftdi->usb_read_timeout));
        int activity = 0;
        for (;;) {
            std::vector<StreamTransfer*> ready;
            Clock::time_point wake = deadline;
            {
                std::lock_guard<std::mutex> lock(g_lock);
                pollControlFile();
                if (openBridge(ftdi) != b || b->unplugged) {
                    std::fprintf(stderr, "unknown status %d\n", 5);
                    if (openBridge(ftdi) == b)
                        unhook();
                    return -1;
                }
                const Clock::time_point now = Clock::now();
                catchUp(*b, now);
                for (auto& s : transfers) {
                    if (s->retired || !s->t.done)
                        continue;
                    if (s->t.doneAt + b->reap <= now)
                        ready.push_back(s.get());
                    else
                        wake = std::min(wake, s->t.doneAt + b->reap);
                }
                if (ready.empty()) {
                    // The next transfer to fill: the first still pending.
                    for (Transfer* t : b->pending) {
                        if (t->done)
                            continue;
                        if (b->streaming && !b->stall) {
                            const double rate = byteRate(*b);
                            wake = std::min(wake, now + std::chrono::microseconds(std::int64_t(
                                                            (t->capacity - t->filled) / rate * 1e6) + 1));
                        } else {
                            wake = std::min(wake, now + std::chrono::milliseconds(std::max(1, b->state.latency)));
                        }
                        break;
                    }
                }
            }
            if (!ready.empty()) {
                // Finished transfers reach the callback in the order they finished.
                std::sort(ready.begin(), ready.end(),
                          [](const StreamTransfer* x, const StreamTransfer* y) { return x->t.doneAt < y->t.doneAt; });
                for (StreamTransfer* s : ready) {
                    ++activity;
                    {
                        std::lock_guard<std::mutex> lock(g_lock);
                        if (openBridge(ftdi) != b)
                            return -1;
                        b->pending.erase(std::find(b->pending.begin(), b->pending.end(), &s->t));
                        materialize(*b, s->t);
                    }
                    deliver(*s, callback, userdata);
                    std::lock_guard<std::mutex> lock(g_lock);
                    if (openBridge(ftdi) != b)
                        return -1;
                    if (!s->retired) {
                        const Clock::time_point now = Clock::now();
                        catchUp(*b, now);
                        s->t.filled = 0;
                        s->t.done = false;
                        s->t.since = now;
                        b->pending.push_back(&s->t);
                        drainFifo(*b, now);
                    }
                }
                break;
            }
            if (Clock::now() >= deadline)
                break;
            std::this_thread::sleep_until(wake);
        }
        if (activity == 0)
            result = 1;
        if (Clock::now() >= progressAt) {
            progressAt += std::chrono::seconds(1);
            FTDIProgressInfo progress {};
            callback(nullptr, 0, &progress, userdata);
        }
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (openBridge(ftdi) == b)
        unhook();
    return result;
}

FAKE_EXPORT int ftdi_read_eeprom(ftdi_context* ftdi)
{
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

Bridge* bridgeOfHandle(libusb_device_handle* handle)
{
    for (auto& b : g_bridges)
        if (reinterpret_cast<libusb_device_handle*>(&b->handle) == handle && b->owner)
            return b.get();
    return nullptr;
}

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
