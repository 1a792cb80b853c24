#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "alignedarray.h"
#include "benchhelpers.h"
#include "clipper.h"
#include "fastfir64f.h"
#include "fft32f.h"
#include "fft64f.h"
#include "heterodyne64f.h"
#include "limiter.h"
#include "meter64f.h"
#include "resampler64f.h"

// items_per_second is complex samples per second. The FFT benchmarks restore their
// input before every transform (the same copy on both sides), so repeated scaling
// never drives the data into denormals. Blocks that run in real time also
// report core_fraction: seconds of one core spent per second of signal.

// One forward transform with the division by N, as the spectrum analyser runs it.
template <typename F, typename T>
static void BM_Fft(benchmark::State& state)
{
    const int n = int(state.range(0));
    F fft;
    fft.setSize(n);
    AlignedArray<Norlund::complex<T>> source(static_cast<size_t>(n)), x(static_cast<size_t>(n));
    fillNoise(source.data(), static_cast<size_t>(n));
    for (auto _ : state) {
        std::copy(source.data(), source.data() + n, x.data());
        fft.process(x.data(), n, F::Forward, typename F::Mode(state.range(1)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_Fft, FFT32f, float)->Args({16384, 0})->Args({16384, 2});
BENCHMARK_TEMPLATE(BM_Fft, FFT64f, double)->Args({2048, 0})->Args({2048, 2});

// FFTW alone: same size, in place, same planner flags, same copy. The reference.
static void BM_Fftw32f(benchmark::State& state)
{
    const int n = int(state.range(0));
    AlignedArray<Complex32f> source(static_cast<size_t>(n)), x(static_cast<size_t>(n));
    auto* data = reinterpret_cast<fftwf_complex*>(x.data());
    fftwf_plan p = fftwf_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
    fillNoise(source.data(), static_cast<size_t>(n));
    for (auto _ : state) {
        std::copy(source.data(), source.data() + n, x.data());
        fftwf_execute(p);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(p);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Fftw32f)->Arg(16384);

static void BM_Fftw64f(benchmark::State& state)
{
    const int n = int(state.range(0));
    AlignedArray<Complex64f> source(static_cast<size_t>(n)), x(static_cast<size_t>(n));
    auto* data = reinterpret_cast<fftw_complex*>(x.data());
    fftw_plan p = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
    fillNoise(source.data(), static_cast<size_t>(n));
    for (auto _ : state) {
        std::copy(source.data(), source.data() + n, x.data());
        fftw_execute(p);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(p);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Fftw64f)->Arg(2048);

// The channel filter: 1400 taps at 48 kHz, fed blocks of 50 (one millisecond of audio
// at 48 kHz) or 256 samples.
static void BM_FastFir1400(benchmark::State& state)
{
    const int n = int(state.range(0));
    FastFir64f fir;
    fir.setTaps(1400);
    fir.setBandwidth(-5000.0 / 48000, 5000.0 / 48000);
    AlignedArray<Complex64f> x(static_cast<size_t>(n));
    fillNoise(x.data(), static_cast<size_t>(n));
    for (auto _ : state) {
        fir.process(x.data(), n);
        benchmark::ClobberMemory();
    }
    realTime(state, n, 48000);
}
BENCHMARK(BM_FastFir1400)->Arg(50)->Arg(256);

// Resampling to 48 kHz, fed one millisecond of source samples per call.
static void BM_Resampler(benchmark::State& state)
{
    const double from = double(state.range(0));
    const int n = int(from / 1000);
    Resampler64f r;
    r.init(from, 48000);
    AlignedArray<Complex64f> in(static_cast<size_t>(n)), out(Resampler64f::MaxBlock);
    fillNoise(in.data(), static_cast<size_t>(n));
    int m = 0;
    for (auto _ : state) {
        r.process(in.data(), out.data(), n, m);
        benchmark::ClobberMemory();
    }
    realTime(state, n, from);
}
BENCHMARK(BM_Resampler)->Arg(192000)->Arg(312500)->Arg(3072000);

static void BM_Shifter(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int n = int(rate / 1000);
    Heterodyne64f h;
    h.setOsc(12345.0 / rate);
    AlignedArray<Complex64f> x(static_cast<size_t>(n));
    fillNoise(x.data(), static_cast<size_t>(n));
    for (auto _ : state) {
        h.process(x.data(), n);
        benchmark::ClobberMemory();
    }
    realTime(state, n, rate);
}
BENCHMARK(BM_Shifter)->Arg(192000)->Arg(3072000);

// The blocks of this library that one client channel runs at a 192 kHz source rate,
// in the channel's order, one millisecond per call: shifter, 255-tap anti-alias filter
// and resampler at 192 kHz, then the 1400-tap channel filter, meter, limiter and
// clipper at 48 kHz.
static void BM_ChannelBlocks192k(benchmark::State& state)
{
    const double from = 192000, to = 48000;
    const int n = 192;
    Heterodyne64f shifter;
    shifter.setOsc(10000 / from);
    FastFir64f antiAlias;
    antiAlias.setTaps(255);
    const double w = (to - 1000) * 0.5 / from;
    antiAlias.setBandwidth(-w, w);
    Resampler64f resampler;
    resampler.init(from, to);
    FastFir64f channel;
    channel.setTaps(1400);
    channel.setBandwidth(-5000 / to, 5000 / to);
    Meter64f meter;
    Limiter limiter;
    limiter.setEnable(true);
    limiter.setAttack(10);
    Clipper clipper;
    clipper.setEnable(true);

    AlignedArray<Complex64f> source(static_cast<size_t>(n)), in(static_cast<size_t>(n)), out(16384);
    fillNoise(source.data(), static_cast<size_t>(n));
    int m = 0;
    for (auto _ : state) {
        std::copy(source.data(), source.data() + n, in.data());
        shifter.process(in.data(), n);
        antiAlias.process(in.data(), n);
        resampler.process(in.data(), out.data(), n, m);
        channel.process(out.data(), m);
        meter.process(out.data(), m);
        limiter.process(out.data(), unsigned(m));
        clipper.process(out.data(), unsigned(m));
        benchmark::ClobberMemory();
    }
    realTime(state, n, from);
}
BENCHMARK(BM_ChannelBlocks192k);
