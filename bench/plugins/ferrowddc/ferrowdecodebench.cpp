// Decoding throughput of the FerrowDDC link on one core: in-sequence sample packets
// of two receivers through the link's packet logic into an engine that only counts.
// The counter "allocs/packet" must stay 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "allocationcount.h"
#include "countingengine.h"
#include "ferrowdevice.h"

namespace {

std::vector<unsigned char> packet(int receiver)
{
    std::vector<unsigned char> p(1210);
    p[2] = 0xFE;
    p[3] = 0xFF;
    p[4] = 1;
    p[9] = static_cast<unsigned char>(receiver);
    for (int i = 10; i < 1210; ++i)
        p[i] = static_cast<unsigned char>(i * 37 + 11);
    return p;
}

void BM_DecodeSamplePackets(benchmark::State& state)
{
    CountingEngine engine;
    FerrowDevice link(&engine);
    link.setPreampCoeff(-1.5);
    std::vector<unsigned char> packets[2] = {packet(0), packet(1)};
    unsigned short sequence = 0;
    long long processed = 0;
    const long long before = allocationCount();
    for (auto _ : state) {
        std::vector<unsigned char>& p = packets[sequence & 1];
        p[6] = static_cast<unsigned char>(sequence);
        p[7] = static_cast<unsigned char>(sequence >> 8);
        p[4] = 1;
        benchmark::DoNotOptimize(link.receiverProcess(p.data(), static_cast<int>(p.size())));
        ++sequence;
        ++processed;
    }
    const long long allocs = allocationCount() - before;
    state.SetItemsProcessed(processed);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
    state.counters["allocs/packet"] = processed ? static_cast<double>(allocs) / processed : 0.0;
    if (engine.blocks[0] + engine.blocks[1] != processed)
        state.SkipWithError("a packet was not handed to the engine");
}
BENCHMARK(BM_DecodeSamplePackets);

} // namespace
