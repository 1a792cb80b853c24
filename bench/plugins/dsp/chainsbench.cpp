#include <benchmark/benchmark.h>

// liquid-dsp takes std::complex as its complex type when <complex> comes first.
#include <complex>

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "benchhelpers.h"
#include "dspchannel.h"
#include "nullclient.h"
#include "smartbufferevent.h"

// The client channel's receive and transmit chains side by side with chains of the
// same stages built from liquid-dsp, on the same input in the same run. core_fraction
// is CPU per second of signal (0.005 = 5 ms/s).
//
// Receive: USB 300..2700 Hz, AGC slow, a 10 kHz shift, one 1 ms tick of source
// samples per call. The liquid chain: NCO mix-down; for an integer rate ratio a
// decimating FIR with the anti-alias kernel length the channel used before its
// half-band stages (255 taps per 4:1 of ratio), otherwise liquid's multi-stage
// resampler (110 dB); the 1400-tap complex channel filter, either direct (firfilt,
// no added latency) or by FFT (fftfilt over blocks of 1400 samples: 29 ms more
// latency, far less CPU); AGC.
// Transmit: USB from 960-sample audio blocks at 48 kHz; liquid: arbitrary resampler
// when the transmit rate is not 48 kHz, the 500-tap complex sideband filter (direct,
// or by FFT over blocks of one frame at the transmit rate: 960, and 800 rather than
// 781.25 at 39062.5 Hz), gain and clipping.

namespace {

constexpr double AudioRate = 48000.0;
constexpr double Shift = 10000.0;
constexpr double Pi = 3.141592653589793238462643383279502884;

using cf = liquid_float_complex;

int perTick(double rate)
{
    return int(rate / 1000.0);
}

// A complex band-pass of n taps from low to high Hz at the given rate.
std::vector<cf> bandPass(unsigned n, double low, double high, double rate)
{
    std::vector<float> h(n);
    liquid_firdes_kaiser(n, float((high - low) / 2.0 / rate), 80.0f, 0.0f, h.data());
    const double centre = (high + low) / 2.0 / rate;
    std::vector<cf> out(n);
    for (unsigned i = 0; i < n; ++i)
        out[i] = cf(h[i]) * std::polar(1.0f, float(2.0 * Pi * centre * double(i)));
    return out;
}

class LiquidRx
{
public:
    LiquidRx(double rate, bool multiStage, bool fftFilter)
    {
        m_nco = nco_crcf_create(LIQUID_NCO);
        nco_crcf_set_frequency(m_nco, float(2.0 * Pi * Shift / rate));
        const double ratio = rate / AudioRate;
        const int integer = int(std::lround(ratio));
        if (!multiStage && integer >= 2 && std::fabs(ratio - integer) < 1e-9) {
            m_decimation = unsigned(integer);
            const unsigned taps = 256u * unsigned(std::ceil(ratio / 4.0)) - 1u;
            std::vector<float> h(taps);
            liquid_firdes_kaiser(taps, float(0.5 / ratio), 100.0f, 0.0f, h.data());
            m_decim = firdecim_crcf_create(m_decimation, h.data(), taps);
        } else if (ratio > 1.0 + 1e-9) {
            m_resamp = msresamp_crcf_create(float(1.0 / ratio), 110.0f);
        }
        std::vector<cf> h = bandPass(1400, 300.0, 2700.0, AudioRate);
        if (fftFilter)
            m_fft = fftfilt_cccf_create(h.data(), unsigned(h.size()), FftBlock);
        else
            m_filter = firfilt_cccf_create(h.data(), unsigned(h.size()));
        m_agc = agc_crcf_create();
        agc_crcf_set_bandwidth(m_agc, 1e-3f);
        m_mixed.resize(size_t(perTick(rate)));
        m_audio.resize(size_t(perTick(rate)) + 64);
        m_pending.resize(2 * FftBlock + size_t(perTick(rate)));
    }
    ~LiquidRx()
    {
        nco_crcf_destroy(m_nco);
        if (m_decim)
            firdecim_crcf_destroy(m_decim);
        if (m_resamp)
            msresamp_crcf_destroy(m_resamp);
        if (m_filter)
            firfilt_cccf_destroy(m_filter);
        if (m_fft)
            fftfilt_cccf_destroy(m_fft);
        agc_crcf_destroy(m_agc);
    }
    void process(cf* x, unsigned n)
    {
        nco_crcf_mix_block_down(m_nco, x, m_mixed.data(), n);
        unsigned count = n;
        cf* audio = m_mixed.data();
        if (m_decim) {
            count = n / m_decimation;
            firdecim_crcf_execute_block(m_decim, m_mixed.data(), count, m_audio.data());
            audio = m_audio.data();
        } else if (m_resamp) {
            msresamp_crcf_execute(m_resamp, m_mixed.data(), n, m_audio.data(), &count);
            audio = m_audio.data();
        }
        if (m_filter) {
            firfilt_cccf_execute_block(m_filter, audio, count, audio);
            agc_crcf_execute_block(m_agc, audio, count, audio);
            benchmark::DoNotOptimize(audio);
            return;
        }
        // The FFT filter takes whole blocks: audio waits until one is complete.
        std::copy(audio, audio + count, m_pending.begin() + std::ptrdiff_t(m_fill));
        m_fill += count;
        if (m_fill < FftBlock)
            return;
        fftfilt_cccf_execute(m_fft, m_pending.data(), m_pending.data());
        agc_crcf_execute_block(m_agc, m_pending.data(), FftBlock, m_pending.data());
        benchmark::DoNotOptimize(m_pending.data());
        m_fill -= FftBlock;
        std::copy(m_pending.begin() + FftBlock, m_pending.begin() + std::ptrdiff_t(FftBlock + m_fill), m_pending.begin());
    }

private:
    nco_crcf m_nco;
    firdecim_crcf m_decim = nullptr;
    msresamp_crcf m_resamp = nullptr;
    unsigned m_decimation = 1;
    static constexpr unsigned FftBlock = 1400;
    firfilt_cccf m_filter = nullptr;
    fftfilt_cccf m_fft = nullptr;
    unsigned m_fill = 0;
    agc_crcf m_agc;
    std::vector<cf> m_mixed, m_audio, m_pending;
};

std::vector<Complex> noise(double rate)
{
    std::vector<Complex> block(size_t(perTick(rate)));
    fillNoise(block.data(), block.size());
    return block;
}

} // namespace

// Argument: source rate.
static void BM_ReceiveChannel(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int n = perTick(rate);
    NullClient client;
    DspChannel channel;
    channel.setSrcSampleRate(rate);
    channel.setModulation(DspChannelAbstract::USB);
    channel.setFilter(300, 2700);
    channel.setHeterodyne(Shift);
    channel.open(&client);
    RingBuffer<Complex>* ring = channel.srcBuffer();
    std::vector<Complex> block = noise(rate);
    for (int i = 0; i < 50; ++i) {
        ring->write(block.data(), unsigned(n));
        channel.process();
    }
    for (auto _ : state) {
        ring->write(block.data(), unsigned(n));
        channel.process();
    }
    realTime(state, n, rate);
}

// Arguments: source rate, 1 for liquid's multi-stage resampler in place of the
// decimating FIR, 1 for the FFT channel filter in place of the direct one.
static void BM_ReceiveLiquid(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int n = perTick(rate);
    LiquidRx chain(rate, state.range(1) != 0, state.range(2) != 0);
    std::vector<Complex> block = noise(rate);
    std::vector<cf> x(block.size()), work(block.size());
    for (size_t i = 0; i < block.size(); ++i)
        x[i] = cf(float(block[i].re), float(block[i].im));
    for (auto _ : state) {
        std::copy(x.begin(), x.end(), work.begin());
        chain.process(work.data(), unsigned(n));
    }
    realTime(state, n, rate);
}

BENCHMARK(BM_ReceiveChannel)->ArgName("rate")->Arg(48000)->Arg(192000)->Arg(312500)->Arg(3072000);
BENCHMARK(BM_ReceiveLiquid)
    ->ArgNames({"rate", "multistage", "fftfilt"})
    ->Args({48000, 0, 1})
    ->Args({192000, 0, 1})
    ->Args({312500, 1, 1})
    ->Args({3072000, 0, 1})
    ->Args({192000, 1, 1})
    ->Args({3072000, 1, 1})
    ->Args({48000, 0, 0})
    ->Args({192000, 0, 0})
    ->Args({3072000, 0, 0});

constexpr int TxBlock = 960;

// Argument: source rate (192000 transmits at 48 kHz, 312500 at 39062.5 Hz).
static void BM_TransmitChannel(benchmark::State& state)
{
    DspChannel channel;
    SmartBufferEvent buffer(1u << 17);
    channel.setSrcSampleRate(double(state.range(0)));
    channel.setDstBuffer(&buffer);
    channel.setModulation(DspChannelAbstract::USB);
    std::vector<Complex> audio(TxBlock), out(TxBlock);
    fillNoise(audio.data(), audio.size());
    for (auto _ : state) {
        channel.writeToDst(audio.data(), TxBlock);
        buffer.read(out.data(), buffer.readCount());
    }
    realTime(state, TxBlock, AudioRate);
}

// The least b >= n for which 2b has no prime factor above 5.
static unsigned smoothHalf(unsigned n)
{
    for (unsigned b = n;; ++b) {
        unsigned m = 2 * b;
        for (unsigned p : {2u, 3u, 5u})
            while (m % p == 0)
                m /= p;
        if (m == 1)
            return b;
    }
}

static void clip(cf* y, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        const cf v = y[i] * 1.4109122f;
        y[i] = cf(std::clamp(v.real(), -1.0f, 1.0f), std::clamp(v.imag(), -1.0f, 1.0f));
    }
}

static void BM_TransmitLiquid(benchmark::State& state)
{
    const double tx = int(state.range(0)) % 48000 == 0 ? 48000.0 : 39062.5;
    resamp_crcf resamp = tx == AudioRate ? nullptr : resamp_crcf_create(float(tx / AudioRate), 4, 0.4f, 60.0f, 64);
    std::vector<cf> h = bandPass(500, 50.0, 2700.0, tx);
    const bool fft = state.range(1) != 0;
    firfilt_cccf filter = fft ? nullptr : firfilt_cccf_create(h.data(), unsigned(h.size()));
    // The FFT filter takes fixed blocks of at least one audio frame's length at the
    // transmit rate, rounded up so that its transform (twice the block) has no prime
    // factor above 5: 781 samples would make FFTW factor 1562 = 2 x 11 x 71, several
    // times slower than 1600 points.
    const unsigned block = smoothHalf(unsigned(std::ceil(TxBlock * tx / AudioRate)));
    fftfilt_cccf fftFilter = fft ? fftfilt_cccf_create(h.data(), unsigned(h.size()), block) : nullptr;
    std::vector<cf> pending(2 * TxBlock + 64);
    unsigned fill = 0;
    std::vector<Complex> audio(TxBlock);
    fillNoise(audio.data(), audio.size());
    std::vector<cf> x(TxBlock), y(TxBlock + 64);
    for (int i = 0; i < TxBlock; ++i)
        x[size_t(i)] = cf(float(audio[size_t(i)].re), float(audio[size_t(i)].im));
    for (auto _ : state) {
        unsigned count = TxBlock;
        cf* data = x.data();
        if (resamp) {
            resamp_crcf_execute_block(resamp, x.data(), TxBlock, y.data(), &count);
            data = y.data();
        }
        if (filter) {
            firfilt_cccf_execute_block(filter, data, count, y.data());
        } else {
            std::copy(data, data + count, pending.begin() + std::ptrdiff_t(fill));
            fill += count;
            // At 39062.5 Hz a frame resamples to 781.25 samples on average: now and then
            // two blocks are complete, or the pending samples would pile up.
            unsigned first = 0;
            while (fill - first >= block) {
                fftfilt_cccf_execute(fftFilter, pending.data() + first, y.data());
                clip(y.data(), block);
                first += block;
            }
            fill -= first;
            std::copy(pending.begin() + first, pending.begin() + std::ptrdiff_t(first + fill), pending.begin());
            count = 0;
        }
        clip(y.data(), count);
        benchmark::DoNotOptimize(y.data());
    }
    if (resamp)
        resamp_crcf_destroy(resamp);
    if (filter)
        firfilt_cccf_destroy(filter);
    if (fftFilter)
        fftfilt_cccf_destroy(fftFilter);
    realTime(state, TxBlock, AudioRate);
}

BENCHMARK(BM_TransmitChannel)->ArgName("rate")->Arg(192000)->Arg(312500);
BENCHMARK(BM_TransmitLiquid)
    ->ArgNames({"rate", "fftfilt"})
    ->Args({192000, 1})
    ->Args({312500, 1})
    ->Args({192000, 0})
    ->Args({312500, 0});
