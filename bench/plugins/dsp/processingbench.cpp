#include <benchmark/benchmark.h>

#include <QMetaObject>

#include <algorithm>

#include "alignedarray.h"
#include "anf64f.h"
#include "benchhelpers.h"
#include "dcblock64f.h"
#include "demodulatoram64f.h"
#include "demodulatornfm64f.h"
#include "demodulatorsam64f.h"
#include "demodulatorwfm64f.h"
#include "dspspectrum.h"
#include "el_agc64f.h"
#include "modulatoram64f.h"
#include "nb64f.h"

// Processing blocks fed one millisecond of signal per call (the channel's tick), with
// the input restored before every call since they work in place. core_fraction is
// seconds of one core per second of signal.

namespace {

template <typename Process>
void runRealTime(benchmark::State& state, double rate, Process process)
{
    const int n = int(rate / 1000);
    AlignedArray<Complex64f> source(static_cast<size_t>(n)), x(static_cast<size_t>(n));
    fillNoise(source.data(), static_cast<size_t>(n));
    for (auto _ : state) {
        std::copy(source.data(), source.data() + n, x.data());
        process(x.data(), n);
        benchmark::ClobberMemory();
    }
    realTime(state, n, rate);
}

} // namespace

// The channel's AGC (Slow) and the same AGC switched off.
static void BM_Agc(benchmark::State& state)
{
    El_Agc64f agc;
    agc.setSampleRate(48000);
    agc.setMinGain(-40);
    agc.setMaxGain(120);
    agc.setFixedGain(120);
    agc.setEnable(state.range(0) != 0);
    agc.setDecay(800);
    agc.setHangTime(800);
    agc.setAttack(2);
    runRealTime(state, 48000, [&](Complex64f* x, int n) { agc.process(x, unsigned(n)); });
}
BENCHMARK(BM_Agc)->Arg(1)->Arg(0);

static void BM_DcBlock(benchmark::State& state)
{
    DcBlock64f dc;
    dc.setSampleRate(48000);
    runRealTime(state, 48000, [&](Complex64f* x, int n) { dc.process(x, n); });
}
BENCHMARK(BM_DcBlock);

template <typename D>
static void BM_AmDemodulator(benchmark::State& state)
{
    D demodulator;
    demodulator.setSampleRate(48000);
    runRealTime(state, 48000, [&](Complex64f* x, int n) { demodulator.process(x, n); });
}
BENCHMARK_TEMPLATE(BM_AmDemodulator, DemodulatorAM64f);
BENCHMARK_TEMPLATE(BM_AmDemodulator, DemodulatorSAM64f);

static void BM_DemodulatorNFM(benchmark::State& state)
{
    DemodulatorNFM64f nfm;
    nfm.setSampleRate(48000);
    runRealTime(state, 48000, [&](Complex64f* x, int n) { nfm.process(x, n); });
}
BENCHMARK(BM_DemodulatorNFM);

static void BM_DemodulatorWFM(benchmark::State& state)
{
    const double rate = double(state.range(0));
    DemodulatorWFM64f wfm;
    wfm.setSampleRate(rate, false);
    runRealTime(state, rate, [&](Complex64f* x, int n) { wfm.process(x, n); });
}
BENCHMARK(BM_DemodulatorWFM)->Arg(192000)->Arg(3072000);

static void BM_ModulatorAM(benchmark::State& state)
{
    ModulatorAM64f modulator;
    modulator.setWidth(2700.0 / 48000);
    runRealTime(state, 48000, [&](Complex64f* x, int n) { modulator.process(x, n); });
}
BENCHMARK(BM_ModulatorAM);

// The blanker runs on the engine thread over whole receiver blocks at the source rate.
static void BM_NoiseBlanker(benchmark::State& state)
{
    Nb64f nb;
    nb.setEnable(true);
    runRealTime(state, double(state.range(0)), [&](Complex64f* x, int n) { nb.process(x, n); });
}
BENCHMARK(BM_NoiseBlanker)->Arg(48000)->Arg(192000)->Arg(3072000);

static void BM_Notch(benchmark::State& state)
{
    Anf64f anf;
    anf.setEnable(true);
    runRealTime(state, 48000, [&](Complex64f* x, int n) { anf.process(x, n); });
}
BENCHMARK(BM_Notch);

// One spectrum frame of 16384 points (single precision), as the analyser's timer runs
// it; core_fraction at its 30 frames a second.
static void BM_SpectrumFrame(benchmark::State& state)
{
    DspSpectrum spectrum;
    spectrum.setSize(int(state.range(0)));
    AlignedArray<Complex64f> x(static_cast<size_t>(state.range(0)));
    fillNoise(x.data(), static_cast<size_t>(state.range(0)));
    spectrum.write(x.data(), int(state.range(0)));
    for (auto _ : state)
        QMetaObject::invokeMethod(&spectrum, "calculate", Qt::DirectConnection);
    realTime(state, double(state.range(0)), double(state.range(0)) * 1000.0 / DspSpectrum::FrameMs);
}
BENCHMARK(BM_SpectrumFrame)->Arg(16384)->Arg(32768);

// The engine thread's share: one millisecond of source samples into the analyser.
static void BM_SpectrumWrite(benchmark::State& state)
{
    DspSpectrum spectrum;
    spectrum.setSize(16384);
    const double rate = double(state.range(0));
    const int n = int(rate / 1000);
    AlignedArray<Complex64f> x(static_cast<size_t>(n));
    fillNoise(x.data(), static_cast<size_t>(n));
    for (auto _ : state)
        spectrum.write(x.data(), n);
    realTime(state, n, rate);
}
BENCHMARK(BM_SpectrumWrite)->Arg(192000)->Arg(3072000);
