// Probes for a whole client channel: its receive chain (I/Q at the source rate in,
// 48 kHz audio out) and its transmit chain (48 kHz audio in, I/Q at the transmit
// rate out), configured as a client would through its commands.

#include "clientabstract.h"
#include "dspchannel.h"
#include "proberegistry.h"
#include "smartbufferevent.h"

namespace {

// Collects what a channel hands its client.
class ProbeClient : public ClientAbstract
{
public:
    // Only one of the two outputs is recorded: audio when smeter is false, the S-meter value when
    // it is true.
    void setSpectrumRx(float*, int) override {}
    void setAudio(Complex* data, int count) override
    {
        // Audio is dropped while smeter is set, so the output never mixes audio samples with meter
        // readings.
        if (!smeter)
            out->insert(out->end(), data, data + count);
    }
    void setSmeter(double dbm) override
    {
        // Each reading becomes one sample with the dBm value in re and 0 in im.
        if (smeter)
            out->push_back(Complex64f{dbm, 0.0});
    }
    void writeMessage(const QString&) override {}
    void process() override {}

    // Null until RxProbe::process points it at the run's output vector, so the client should only
    // be handed data from inside process.
    std::vector<Complex64f>* out = nullptr;
    bool smeter = false;
};

class RxProbe : public Probe
{
public:
    explicit RxProbe(ProbeParams& p)
    {
        // rate() rejects zero, negative and non-finite rates before the channel sees them.
        m_channel.setSrcSampleRate(p.rate(192000));
        // The integer is cast to the enum after a check against -1000..1000 only.
        m_channel.setModulation(DspChannelAbstract::Modulation(p.integer("mod", 0, -1000, 1000)));
        m_channel.setFilter(p.real("low", -5000), p.real("high", 5000));
        m_channel.setAgcGainMaximum(p.real("gain", 120));
        m_channel.setAgcMode(DspChannelAbstract::AgcMode(p.integer("agc", 1, -1000, 1000)));
        m_channel.setVolume(p.real("volume", 0));
        m_channel.setHeterodyne(p.real("heterodyne", 0));
        m_channel.setAnfEnable(p.integer("anf", 0, 0, 1) != 0);
        m_channel.setCwPitch(p.real("pitch", 700));
        // Set before open so the client already knows which output to keep when the channel
        // starts.
        m_client.smeter = p.integer("smeter", 0, 0, 1) != 0;
        // Opened last, after every setting above, with the client passed by address.
        m_channel.open(&m_client);
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        m_client.out = &out;
        RingBuffer<Complex>* ring = m_channel.srcBuffer();
        // Each pass writes no more than the ring's free space and then lets the channel drain it.
        // For example, with n = 5000 and 4096 free, 4096 go in, process runs, and the next pass
        // writes the remaining 904.
        while (n > 0) {
            const int len = std::min(n, int(ring->writeCount()));
            ring->write(in, unsigned(len));
            m_channel.process();
            in += len;
            n -= len;
        }
    }

private:
    // Declared before m_channel, so it is built first and destroyed last, and it outlives the
    // channel that holds its address.
    ProbeClient m_client;
    DspChannel m_channel;
};

class TxProbe : public Probe
{
public:
    // The destination buffer is sized 1 << 22, which is 4194304.
    explicit TxProbe(ProbeParams& p) : m_buffer(1u << 22)
    {
        m_channel.setSrcSampleRate(p.rate(192000));
        m_channel.setModulation(DspChannelAbstract::Modulation(p.integer("mod", 4, -1000, 1000)));
        m_buffer.setThreshold(0);
        // The channel writes its modulated output into m_buffer, which process then drains.
        m_channel.setDstBuffer(&m_buffer);
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        // The whole block is handed over at once, and whatever the channel has produced so far is
        // collected below.
        m_channel.writeToDst(in, unsigned(n));
        const unsigned int ready = m_buffer.readCount();
        // Nothing ready means nothing is appended, so one input block may yield no output.
        if (ready == 0)
            return;
        // The output vector is grown by exactly the ready count and filled in place from the
        // buffer.
        const size_t at = out.size();
        out.resize(at + ready);
        m_buffer.read(out.data() + at, ready);
    }

private:
    // Declared before m_channel, so the buffer outlives the channel that writes into it.
    SmartBufferEvent m_buffer;
    DspChannel m_channel;
};

} // namespace

// The defaults in each help entry repeat the fallbacks the constructors use (rate 192000, mod 0
// for rx and 4 for tx), so changing one means changing the other.
std::vector<ProbeEntry> channelProbes()
{
    return {
        {"rx", "a client's receive channel: I/Q at the source rate in, 48 kHz audio out (fades in from silence)",
            {{"rate", "192000", "source rate in Hz"}, {"mod", "0", "modulation: 0 AM, 1 SAM, 2 DSB, 3 LSB, 4 USB, 5 CW, 6 NFM, 7 WFM"},
                {"low", "-5000", "filter low edge in Hz"}, {"high", "5000", "filter high edge in Hz"},
                {"agc", "1", "AGC mode: 0 off, 1 slow .. 4 very fast"}, {"gain", "120", "AGC maximum (and fixed) gain in dB"},
                {"volume", "0", "volume in dB"}, {"heterodyne", "0", "shift in Hz: a signal there moves to 0 Hz"},
                {"anf", "0", "automatic notch on (1) or off (0)"}, {"pitch", "700", "CW pitch in Hz"},
                {"smeter", "0", "1: write the S-meter value of each block (re) instead of audio"}},
            [](ProbeParams& p) { return std::make_unique<RxProbe>(p); }},
        {"tx", "a client's transmit chain: 48 kHz audio in, modulated I/Q at the transmit rate out",
            {{"rate", "192000", "source rate in Hz (48000 multiples transmit at 48 kHz, others at 39062.5 Hz)"},
                {"mod", "4", "modulation as for rx"}},
            [](ProbeParams& p) { return std::make_unique<TxProbe>(p); }},
    };
}
