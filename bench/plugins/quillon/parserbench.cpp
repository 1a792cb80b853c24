// Parser throughput over a 64 MiB synthetic stream of 16- and 24-bit packets
// (target: at least 100 MB/s).
#include <benchmark/benchmark.h>

#include <QByteArray>

#include <cmath>

#include "autopreamp.h"
#include "nullengine.h"
#include "quillonparser.h"

namespace {

// Keeps one value of every block, so that the parse has a use.
class SumEngine : public NullEngine
{
public:
    bool callbackRx(Complex* in, Complex*, int count, int) override
    {
        sum += in[count - 1].re;
        return true;
    }
    volatile double sum = 0;
};

QByteArray syntheticStream(bool sixteen, int bytes)
{
    QByteArray packet(4, char(0x55));
    packet += char(0x01);
    packet += char(0);
    packet += char(0x10);
    packet += char(0x10);
    const int width = sixteen ? 2 : 3;
    for (int k = 0; packet.size() < 512; ++k) {
        const int v = int(std::lround(std::sin(k * 0.1) * (sixteen ? 3000 : 800000)));
        for (int i = 0; i < width; ++i)
            packet += char((quint32(v) >> (8 * i)) & 0xFF);
    }
    QByteArray stream;
    stream.reserve(bytes);
    while (stream.size() < bytes)
        stream += packet;
    stream.resize(bytes);
    return stream;
}

void parse(benchmark::State& state)
{
    const bool sixteen = state.range(0) != 0;
    const QByteArray stream = syntheticStream(sixteen, 64 << 20);
    RingBufferEvent<char> ring(1024);
    SumEngine engine;
    AutoPreamp preamp;
    QuillonParser parser(&ring, &engine, &preamp);
    parser.set16bitMode(sixteen);
    // In 2 MiB chunks, as the parser thread takes them from its ring.
    constexpr int chunk = 1 << 21;
    for (auto _ : state)
        for (int at = 0; at < stream.size(); at += chunk)
            parser.parse(stream.constData() + at, std::min(chunk, stream.size() - at));
    state.SetBytesProcessed(state.iterations() * stream.size());
}

BENCHMARK(parse)->Arg(1)->Arg(0)->ArgName("16bit")->Unit(benchmark::kMillisecond);

} // namespace
