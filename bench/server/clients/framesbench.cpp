// Per-frame costs of the client's binary streams: one spectrum compressed and reduced
// (16384 dB values, once per spectrum frame) and one PCM payload built from the 48
// samples the DSP channel hands over each millisecond.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "pcmframe.h"
#include "spectrumcompress.h"
#include "streamframeheader.h"

namespace {

// Fills 16384 dB values from -120 + 60·sin(0.001·i²), so they range from -180 to -60 and swing
// faster as i grows. Neighbouring bins therefore differ, as they would in a real spectrum rather
// than a flat line.
std::vector<float> spectrum()
{
    std::vector<float> values(16384);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = -120.0f + 60.0f * static_cast<float>(std::sin(0.001 * static_cast<double>(i * i)));
    return values;
}

// Times one spectrum frame: compress turns 16384 floats into 16384 signed chars, then resizeBuffer
// reduces them to state.range(0) bins. One item is counted per iteration, which is one frame.
void compressAndReduce(benchmark::State& state)
{
    const int bins = static_cast<int>(state.range(0));
    const std::vector<float> source = spectrum();
    std::vector<float> values(source);
    // bytes holds one compressed value per input value; out holds exactly the requested bin count.
    std::vector<signed char> bytes(16384);
    std::vector<signed char> out(static_cast<size_t>(bins));
    for (auto _ : state) {
        // A fresh spectrum each time, as the client copies one in per frame.
        std::copy(source.begin(), source.end(), values.begin());
        SpectrumCompress::compress(values.data(), bytes.data(), 16384);
        SpectrumCompress::resizeBuffer(bytes.data(), 16384, out.data(), bins);
        // DoNotOptimize and ClobberMemory together stop the compiler from dropping the writes into
        // out as unused.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
// 2048 and 100 measure reductions, while 16384 matches the input length, so resizeBuffer runs with
// nothing to reduce.
BENCHMARK(compressAndReduce)->Arg(2048)->Arg(100)->Arg(16384)->Unit(benchmark::kMicrosecond);

// The two steps apart.
void compressOnly(benchmark::State& state)
{
    // Uses the same input and per-iteration copy as compressAndReduce but reports no item count,
    // only the time per iteration.
    const std::vector<float> source = spectrum();
    std::vector<float> values(source);
    std::vector<signed char> bytes(16384);
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), values.begin());
        SpectrumCompress::compress(values.data(), bytes.data(), 16384);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(compressOnly)->Unit(benchmark::kMicrosecond);

// The input is filled once, outside the loop, with i % 161 - 110. For example, i = 0 gives -110, i
// = 160 gives 50 and i = 161 wraps back to -110, so every value fits a signed char.
void reduceOnly(benchmark::State& state)
{
    const int bins = static_cast<int>(state.range(0));
    std::vector<signed char> bytes(16384);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<signed char>(static_cast<int>(i % 161) - 110);
    std::vector<signed char> out(static_cast<size_t>(bins));
    for (auto _ : state) {
        SpectrumCompress::resizeBuffer(bytes.data(), 16384, out.data(), bins);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(reduceOnly)->Arg(2048)->Arg(100)->Arg(16384)->Unit(benchmark::kMicrosecond);

// Builds one audio stream frame per iteration: a PCM payload from 48 complex samples, then the
// header in front of it.
void pcmFrame48(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    // Each sample lies on a circle of radius 0.5 and turns by 0.13 rad from the one before.
    std::vector<Complex> block(48);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = Complex{0.5 * std::sin(0.13 * static_cast<double>(i)), 0.5 * std::cos(0.13 * static_cast<double>(i))};
    // The payload is written after the first StreamFrameHeader::Size bytes. The header goes in
    // last because its length field is the byte count that PcmFrame::write returns.
    std::vector<uchar> frame(StreamFrameHeader::MaxFrame);
    quint16 sequence = 0;
    for (auto _ : state) {
        StreamFrameHeader header;
        header.type = StreamFrameHeader::Audio;
        header.channels = static_cast<quint8>(channels);
        header.fixed = 4;
        // sequence is a quint16, so after 65535 it wraps to 0, as the frame's sequence field does.
        header.sequence = sequence++;
        header.length = static_cast<quint16>(
            PcmFrame::write(block.data(), 48, channels, frame.data() + StreamFrameHeader::Size));
        header.write(frame.data());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
// Runs with 2 and 1 channels; without a Unit call the times come out in the library's default
// nanoseconds.
BENCHMARK(pcmFrame48)->Arg(2)->Arg(1);

} // namespace

// The benchmark library supplies main, which parses its own command-line flags and runs every
// registered benchmark.
BENCHMARK_MAIN();
