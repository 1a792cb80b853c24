// ringwakefigures [wakes]
// The data-ready ring's wake-up as the engine, receiver and USB parser threads use it:
// a producer writes one block into the empty ring every 2 ms; the consumer sleeps in
// waitForData, wakes and drains the ring. Prints, over the given number of wakes
// (default 1000), the wake-to-read time (from waitForData returning to the draining
// read having returned; target: microseconds, never the drain's own sleep) and the
// write-to-read time (from the write to the same point, the scheduler's wake-up
// included).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "norlundcomplex.h"
#include "ringbufferevent.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned int Block = 200;

struct Figures {
    double mean = 0.0;
    double median = 0.0;
    double worst = 0.0;
};

Figures figuresOf(std::vector<double> microseconds)
{
    Figures f;
    if (microseconds.empty())
        return f;
    std::sort(microseconds.begin(), microseconds.end());
    double sum = 0.0;
    for (double v : microseconds)
        sum += v;
    f.mean = sum / double(microseconds.size());
    f.median = microseconds[microseconds.size() / 2];
    f.worst = microseconds.back();
    return f;
}

double microsecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int wakes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    RingBufferEvent<Complex> ring(1u << 21);
    std::atomic<Clock::rep> written{0};
    std::atomic<bool> done{false};
    std::vector<double> wakeToRead;
    std::vector<double> writeToRead;
    wakeToRead.reserve(size_t(wakes));
    writeToRead.reserve(size_t(wakes));

    std::thread consumer([&] {
        std::vector<Complex> work(1u << 21);
        while (!done.load()) {
            // The consumers' wait rule: sleep only while nothing is stored or announced.
            bool slept = false;
            if (ring.readCount() == 0 && ring.lastFill() == 0) {
                if (!ring.waitForData(10))
                    continue;
                slept = true;
            }
            const Clock::time_point woke = Clock::now();
            const unsigned int n = ring.readCount();
            if (n == 0 || !ring.read(work.data(), n))
                continue;
            const Clock::time_point read = Clock::now();
            // Only a block that found the consumer asleep measures a wake.
            if (!slept)
                continue;
            wakeToRead.push_back(microsecondsBetween(woke, read));
            writeToRead.push_back(microsecondsBetween(Clock::time_point(Clock::duration(written.load())), read));
        }
    });

    std::vector<Complex> block(Block);
    for (int i = 0; i < wakes; ++i) {
        // Long enough for the consumer to drain the last block and fall asleep again.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        written.store(Clock::now().time_since_epoch().count());
        ring.write(block.data(), Block);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    consumer.join();

    const Figures wake = figuresOf(wakeToRead);
    const Figures total = figuresOf(writeToRead);
    std::printf("wakes: %d of %d blocks of %u samples, one every 2 ms\n", int(wakeToRead.size()), wakes, Block);
    std::printf("wake-to-read:  mean %8.1f us  median %8.1f us  worst %8.1f us\n", wake.mean, wake.median,
        wake.worst);
    std::printf("write-to-read: mean %8.1f us  median %8.1f us  worst %8.1f us\n", total.mean, total.median,
        total.worst);
    return 0;
}
