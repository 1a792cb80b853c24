#include <benchmark/benchmark.h>

#include <vector>

#include "benchhelpers.h"
#include "dspchannel.h"
#include "nullclient.h"
#include "smartbufferevent.h"

// A whole client channel as the server drives it: one process() per 1 ms tick of the
// client's worker thread, with the samples the receiver thread delivers in that
// millisecond waiting in the source ring. core_fraction is the share of one core the
// channel takes in real time (targets: below 0.05 at 192 kHz, below 0.20 at 3.072 MHz).

// Arguments: source rate, modulation.
static void BM_ChannelTick(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int perTick = int(rate / 1000);
    NullClient client;
    DspChannel channel;
    channel.setSrcSampleRate(rate);
    channel.setModulation(DspChannelAbstract::Modulation(state.range(1)));
    channel.setFilter(state.range(1) == DspChannelAbstract::USB ? 300 : -5000, state.range(1) == DspChannelAbstract::USB ? 2700 : 5000);
    channel.setHeterodyne(10000);
    channel.open(&client);
    RingBuffer<Complex>* ring = channel.srcBuffer();
    std::vector<Complex> block(static_cast<size_t>(perTick));
    fillNoise(block.data(), block.size());
    // The first blocks design the filters and the resampler.
    for (int i = 0; i < 50; ++i) {
        ring->write(block.data(), unsigned(perTick));
        channel.process();
    }
    for (auto _ : state) {
        ring->write(block.data(), unsigned(perTick));
        channel.process();
    }
    realTime(state, perTick, rate);
}
BENCHMARK(BM_ChannelTick)
    ->ArgNames({"rate", "mod"})
    ->Args({192000, DspChannelAbstract::AM})
    ->Args({192000, DspChannelAbstract::USB})
    ->Args({192000, DspChannelAbstract::NFM})
    ->Args({192000, DspChannelAbstract::WFM})
    ->Args({312500, DspChannelAbstract::USB})
    ->Args({3072000, DspChannelAbstract::AM})
    ->Args({3072000, DspChannelAbstract::USB})
    ->Args({3072000, DspChannelAbstract::WFM});

// The transmit chain: one decoded 10 ms frame of client audio per call.
static void BM_ChannelTransmit(benchmark::State& state)
{
    DspChannel channel;
    SmartBufferEvent buffer(131072);
    channel.setSrcSampleRate(double(state.range(0)));
    channel.setDstBuffer(&buffer);
    channel.setModulation(DspChannelAbstract::USB);
    std::vector<Complex> audio(480), out(480);
    fillNoise(audio.data(), audio.size());
    for (auto _ : state) {
        channel.writeToDst(audio.data(), 480);
        buffer.read(out.data(), buffer.readCount());
    }
    realTime(state, 480, 48000);
}
BENCHMARK(BM_ChannelTransmit)->ArgName("rate")->Arg(192000)->Arg(312500);
