#include <benchmark/benchmark.h>

#include <vector>

#include "ringbuffer.h"
#include "ringbufferevent.h"
#include "smartbufferevent.h"

// One write and one read of a block per iteration: complex samples moved one way per
// second is items_per_second.

static void BM_RingBuffer(benchmark::State& state)
{
    const unsigned int n = static_cast<unsigned int>(state.range(0));
    RingBuffer<Complex> ring(1u << 21);
    std::vector<Complex> block(n);
    for (auto _ : state) {
        ring.write(block.data(), n);
        ring.read(block.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RingBuffer)->Arg(200)->Arg(480)->Arg(4096);

static void BM_RingBufferEvent(benchmark::State& state)
{
    const unsigned int n = static_cast<unsigned int>(state.range(0));
    RingBufferEvent<Complex> ring(1u << 21);
    std::vector<Complex> block(n);
    // Keep one block stored so reads never empty the ring (steady streaming state).
    ring.write(block.data(), n);
    for (auto _ : state) {
        ring.write(block.data(), n);
        ring.read(block.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RingBufferEvent)->Arg(200)->Arg(480)->Arg(4096);

static void BM_SmartBufferEvent(benchmark::State& state)
{
    const unsigned int n = static_cast<unsigned int>(state.range(0));
    SmartBufferEvent ring(1u << 17);
    std::vector<Complex> block(n);
    ring.write(block.data(), n);
    for (auto _ : state) {
        ring.write(block.data(), n);
        ring.read(block.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SmartBufferEvent)->Arg(200)->Arg(480)->Arg(4096);
