#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <opus.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "allocationcount.h"
#include "opuscore.h"
#include "pcmconvert.h"

// Each codec core call is measured beside the bare libopus call it wraps, on the same
// data from the same starting state: the difference is the wrapper's own cost
// (conversion, lock, checks). "allocs/call" counts C++ heap allocations per call.

namespace {

constexpr int kFrame = 480;
constexpr int kFrames = 100;

// One second of programme-like stereo: two tones and a little noise.
const std::vector<Complex>& signal()
{
    static const std::vector<Complex> s = [] {
        std::vector<Complex> out(std::size_t(kFrame * kFrames));
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 0.02);
        for (std::size_t n = 0; n < out.size(); ++n) {
            out[n].re = 0.4 * std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0) + noise(rng);
            out[n].im = 0.3 * std::sin(2 * M_PI * 440.0 * double(n) / 48000.0) + noise(rng);
        }
        return out;
    }();
    return s;
}

const QList<QByteArray>& packets()
{
    static const QList<QByteArray> p = [] {
        QList<QByteArray> out;
        OpusCore core;
        std::vector<quint8> buffer(1920);
        for (int f = 0; f < kFrames; ++f) {
            int len = 0;
            core.process16s(const_cast<Complex*>(signal().data() + f * kFrame), buffer.data(), kFrame, len);
            out << QByteArray(reinterpret_cast<char*>(buffer.data()), len);
        }
        return out;
    }();
    return p;
}

// Every iteration codes the same frame through the core and through a bare libopus
// object that started in the same state, back to back, so drifting machine load hits
// both alike. Whichever runs second finds caches and predictors warm, so the two take
// turns at going first. The reported time is the core's; "bare_ns" is libopus alone and
// "wrapper_pct" the core's extra cost relative to it.
class PairedTimer
{
public:
    // Returns the time of this call in nanoseconds.
    template <typename F>
    double core(F&& f)
    {
        const double t = timed(f);
        m_core += t;
        return t;
    }
    template <typename F>
    void bare(F&& f) { m_bare += timed(f); }

    template <typename A, typename B>
    void inTurn(A&& a, B&& b)
    {
        if (m_turn++ & 1) {
            b();
            a();
        } else {
            a();
            b();
        }
    }

    void report(benchmark::State& state, long long allocationsBefore) const
    {
        const double n = double(state.iterations());
        state.counters["bare_ns"] = m_bare / n;
        state.counters["wrapper_pct"] = 100.0 * (m_core - m_bare) / m_bare;
        state.counters["allocs/call"] = double(allocationCount() - allocationsBefore) / n;
    }

    template <typename F>
    static double timed(F&& f)
    {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }

private:
    double m_core = 0;
    double m_bare = 0;
    unsigned m_turn = 0;
};

template <bool Int16>
void encodePair(benchmark::State& state)
{
    const int bitrate = int(state.range(0));
    OpusCore core;
    core.setParam(QJsonObject{{"Opus", QJsonObject{{"Bitrate", bitrate}}}});
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    std::vector<float> pcmF(std::size_t(2 * kFrame * kFrames));
    std::vector<opus_int16> pcmS(pcmF.size());
    PcmConvert::interleave(signal().data(), pcmF.data(), kFrame * kFrames, 2);
    PcmConvert::interleave(signal().data(), pcmS.data(), kFrame * kFrames, 2);
    Complex* src = const_cast<Complex*>(signal().data());
    std::vector<quint8> coreOut(1920), bareOut(1920);
    PairedTimer timer;
    int f = 0;
    const long long before = allocationCount();
    for (auto _ : state) {
        int len = 0, n = 0;
        auto viaCore = [&] {
            const double t = timer.core([&] {
                Int16 ? core.process16s(src + f * kFrame, coreOut.data(), kFrame, len)
                      : core.process32f(src + f * kFrame, coreOut.data(), kFrame, len);
            });
            state.SetIterationTime(t * 1e-9);
        };
        auto viaLibopus = [&] {
            timer.bare([&] {
                n = Int16 ? opus_encode(enc, pcmS.data() + 2 * f * kFrame, kFrame, bareOut.data(), 1920)
                          : opus_encode_float(enc, pcmF.data() + 2 * f * kFrame, kFrame, bareOut.data(), 1920);
            });
        };
        timer.inTurn(viaCore, viaLibopus);
        if (len != n || std::memcmp(coreOut.data(), bareOut.data(), std::size_t(n)) != 0) {
            state.SkipWithError("core and libopus coded different packets");
            break;
        }
        f = (f + 1) % kFrames;
    }
    opus_encoder_destroy(enc);
    timer.report(state, before);
}

void BM_process16s(benchmark::State& state) { encodePair<true>(state); }
void BM_process32f(benchmark::State& state) { encodePair<false>(state); }

void BM_decode32f(benchmark::State& state)
{
    OpusCore core;
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
    QList<QByteArray> p = packets();
    std::vector<Complex> coreOut(kFrame);
    std::vector<float> bareOut(2 * kFrame);
    PairedTimer timer;
    int i = 0;
    const long long before = allocationCount();
    for (auto _ : state) {
        QByteArray& packet = p[i];
        int len = 0, n = 0;
        auto viaCore = [&] {
            const double t = timer.core([&] {
                core.decode32f(reinterpret_cast<quint8*>(packet.data()), coreOut.data(), packet.size(), len);
            });
            state.SetIterationTime(t * 1e-9);
        };
        auto viaLibopus = [&] {
            timer.bare([&] {
                n = opus_decode_float(dec, reinterpret_cast<const unsigned char*>(packet.constData()), packet.size(),
                                      bareOut.data(), kFrame, 0);
            });
        };
        timer.inTurn(viaCore, viaLibopus);
        if (len != n || coreOut[100].re != double(bareOut[200])) {
            state.SkipWithError("core and libopus decoded different frames");
            break;
        }
        i = (i + 1) % kFrames;
    }
    opus_decoder_destroy(dec);
    timer.report(state, before);
}

// The wrapper's work without libopus: the conversion of one frame plus the lock.
void BM_wrapperOnly_toInt16(benchmark::State& state)
{
    std::vector<qint16> buffer(2 * kFrame);
    QMutex mutex;
    for (auto _ : state) {
        QMutexLocker lock(&mutex);
        PcmConvert::interleave(signal().data(), buffer.data(), kFrame, 2);
        benchmark::ClobberMemory();
    }
}

void BM_wrapperOnly_toFloat(benchmark::State& state)
{
    std::vector<float> buffer(2 * kFrame);
    QMutex mutex;
    for (auto _ : state) {
        QMutexLocker lock(&mutex);
        PcmConvert::interleave(signal().data(), buffer.data(), kFrame, 2);
        benchmark::ClobberMemory();
    }
}

void BM_wrapperOnly_fromFloat(benchmark::State& state)
{
    std::vector<float> buffer(2 * kFrame, 0.25f);
    std::vector<Complex> out(kFrame);
    QMutex mutex;
    for (auto _ : state) {
        QMutexLocker lock(&mutex);
        PcmConvert::deinterleave(buffer.data(), out.data(), kFrame, 2);
        benchmark::ClobberMemory();
    }
}

} // namespace

// 64000 bit/s is the audio default, 200000 bit/s what the I/Q stream uses.
BENCHMARK(BM_process16s)->Arg(64000)->Arg(200000)->UseManualTime();
BENCHMARK(BM_process32f)->Arg(64000)->Arg(200000)->UseManualTime();
BENCHMARK(BM_decode32f)->UseManualTime();
BENCHMARK(BM_wrapperOnly_toInt16);
BENCHMARK(BM_wrapperOnly_toFloat);
BENCHMARK(BM_wrapperOnly_fromFloat);
