// A stand-in for libftdi1 with Quillon receivers behind its bridges; see fakeftdi.h.
// Written from the device's side: it shares no code with the driver.
#include "fakeftdi.h"

#include <ftdi.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// Bytes the bridge, the receiver and the USB host hold for a late reader.
constexpr double BridgeBuffer = 1 << 20;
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
    int openDelayMs = 0;
    // bridge
    ftdi_context* owner = nullptr;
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
    std::uint64_t produced = 0;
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
    b.produced = 0;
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

double dueBytes(const Bridge& b, Clock::time_point now)
{
    return b.credit + std::chrono::duration<double>(now - b.streamStart).count() * byteRate(b);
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
    } else if (knob == "open_ms") {
        b.openDelayMs = std::max(0, int(value));
    } else if (knob == "eeprom_garbage") {
        b.eeprom[EepromSize - 1] ^= 0x5A;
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
            const double due = dueBytes(b, now);
            b.state.controlWord = arg;
            b.credit = due;
            b.streamStart = now;
        }
        b.state.controlWord = arg;
        if (started && !wasStarted)
            startStream(b);
        else if (!started && wasStarted)
            stopStream(b);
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

int produce(Bridge& b, unsigned char* out, int n)
{
    for (int i = 0; i < n;) {
        if (b.packetPos == PacketSize)
            makePacket(b);
        const int take = std::min(n - i, PacketSize - b.packetPos);
        std::memcpy(out + i, b.packet + b.packetPos, std::size_t(take));
        b.packetPos += take;
        i += take;
    }
    b.produced += std::uint64_t(n);
    b.state.bytesSent += std::uint64_t(n);
    return n;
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
    for (auto& entry : g_contexts)
        entry.second.bridge = nullptr;
    g_bridges.clear();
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
    state->backlog = b->streaming ? dueBytes(*b, Clock::now()) - double(b->produced) : 0.0;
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
    contextOf(ftdi)->bridge = nullptr;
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
    if (!b || b->unplugged)
        return -4;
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
        if (!c || !b || b->unplugged)
            return -4;
        if (b->owner)
            return -5; // the interface is claimed by another context
        b->owner = ftdi;
        c->bridge = b;
        ++b->state.opens;
        b->state.bitmode = -1;
        delayMs = b->openDelayMs;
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

FAKE_EXPORT int ftdi_read_data(ftdi_context* ftdi, unsigned char* buf, int size)
{
    if (size <= 0)
        return -1;
    const int timeout = std::max(1, ftdi->usb_read_timeout);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        Clock::time_point wake;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            pollControlFile();
            Bridge* b = openBridge(ftdi);
            if (!b || b->unplugged)
                return -666;
            b->state.readTimeout = timeout;
            const Clock::time_point now = Clock::now();
            int want = b->shortRead > 0 ? std::min(size, b->shortRead) : size;
            if (b->streaming && !b->stall) {
                // What the bridge cannot buffer while nobody reads is lost.
                double due = dueBytes(*b, now) - double(b->produced);
                if (due > BridgeBuffer) {
                    b->credit -= due - BridgeBuffer;
                    b->state.bytesLost += std::uint64_t(due - BridgeBuffer);
                    due = BridgeBuffer;
                }
                const int ready = int(std::min(due, double(want)));
                if (ready >= want || (now >= deadline && ready > 0))
                    return produce(*b, buf, ready);
                wake = now + std::chrono::microseconds(
                                 std::int64_t((want - std::max(ready, 0)) / byteRate(*b) * 1e6) + 1);
            } else {
                wake = deadline;
            }
            if (now >= deadline)
                return 0;
        }
        std::this_thread::sleep_until(std::min(wake, deadline));
    }
}

FAKE_EXPORT int ftdi_read_eeprom(ftdi_context* ftdi)
{
    WITH_BRIDGE(ftdi, -1)
    contextOf(ftdi)->eeprom = b->eeprom;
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

FAKE_EXPORT int ftdi_write_eeprom(ftdi_context* ftdi)
{
    WITH_BRIDGE(ftdi, -1)
    Context* c = contextOf(ftdi);
    if (c->eeprom.size() != b->eeprom.size())
        return -2;
    b->eeprom = c->eeprom;
    ++b->state.eepromWrites;
    return 0;
}

FAKE_EXPORT const char* ftdi_get_error_string(ftdi_context*)
{
    return "fake libftdi1";
}
