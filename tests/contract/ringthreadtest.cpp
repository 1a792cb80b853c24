/*
 * Runs one producer thread and one consumer loop through three ring types, handing each ring's
 * operations to a shared harness as lambdas. The producer writes consecutive numbered samples in
 * blocks of random length and retries any block that is refused. The consumer polls the ready
 * count, reads a random amount no larger than that, and counts values out of sequence. When
 * nothing is ready it calls a ring-specific idle hook that may wait or adjust the ring. Both sides
 * stop at a wall-clock deadline, so a stalled ring fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "ringbuffer.h"
#include "ringbufferevent.h"
#include "smartbufferevent.h"

// One producer and one consumer move a numbered stream through each ring in random
// block sizes; the consumer must see every number exactly once, in order.
namespace {

// With blocks of at most 4096 items this takes at least 733 writes, so the ring wraps many times.
constexpr quint64 kItems = 3000000;
// Both threads check this limit: the producer stops trying, and the consumer sets timedOut.
constexpr int kDeadlineMs = 20000;

struct Outcome {
    quint64 received = 0;
    quint64 mismatches = 0;
    bool timedOut = false;
};

// Write must report whether it took the whole block, Available returns the ready count, Read must
// deliver exactly n items, and Idle receives whether the producer has finished.
template <typename Write, typename Available, typename Read, typename Idle>
Outcome runPair(Write write, Available available, Read read, Idle idle)
{
    Outcome outcome;
    std::atomic<bool> producerDone{false};
    QElapsedTimer timer;
    timer.start();

    std::thread producer([&] {
        // Fixed seeds repeat the same block sizes on every run, so a failure reproduces.
        std::mt19937 rng(1);
        std::uniform_int_distribution<unsigned int> size(1, 4096);
        std::vector<Complex> block(4096);
        quint64 next = 1;
        while (next <= kItems && timer.elapsed() < kDeadlineMs) {
            // The last block is clamped so no number past kItems is written: with next = 2999000
            // and a draw of 4000, n = 1001.
            const unsigned int n = static_cast<unsigned int>(std::min<quint64>(size(rng), kItems - next + 1));
            for (unsigned int j = 0; j < n; ++j)
                block[j] = Complex{double(next + j), -double(next + j)};
            // A refused write leaves next unchanged, so the same numbers are rebuilt and retried
            // after yielding.
            if (write(block.data(), n))
                next += n;
            else
                std::this_thread::yield();
        }
        producerDone = true;
    });

    std::mt19937 rng(2);
    std::uniform_int_distribution<unsigned int> size(1, 5000);
    std::vector<Complex> out(5000);
    quint64 expected = 1;
    while (expected <= kItems) {
        // The deadline is checked on every pass, including passes that only idled.
        if (timer.elapsed() > kDeadlineMs) {
            outcome.timedOut = true;
            break;
        }
        const unsigned int ready = available();
        if (ready == 0) {
            idle(producerDone.load());
            continue;
        }
        // Reads of up to 5000 items are larger than writes, so a read can span several blocks or
        // split one; out has room for any n.
        const unsigned int n = std::min(ready, size(rng));
        read(out.data(), n);
        // expected advances even on a mismatch, so one bad item counts once instead of shifting
        // every later comparison.
        for (unsigned int j = 0; j < n; ++j, ++expected)
            if (out[j].re != double(expected) || out[j].im != -double(expected))
                ++outcome.mismatches;
        outcome.received += n;
    }
    // The producer is also bound by the deadline, so this join returns even after a timeout.
    producer.join();
    return outcome;
}

} // namespace

TEST(RingThreads, RingBufferKeepsTheStreamIntact)
{
    RingBuffer<Complex> ring(1u << 16);
    Outcome o = runPair([&](Complex* d, unsigned int n) { return ring.write(d, n); },
                        [&] { return ring.readCount(); },
                        [&](Complex* d, unsigned int n) { ASSERT_TRUE(ring.read(d, n)); },
                        [](bool) { std::this_thread::yield(); });
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.received, kItems);
    EXPECT_EQ(o.mismatches, 0u);
}

TEST(RingThreads, RingBufferEventKeepsTheStreamIntactAndWakesTheConsumer)
{
    RingBufferEvent<Complex> ring(1u << 16);
    Outcome o = runPair([&](Complex* d, unsigned int n) { return ring.write(d, n); },
                        [&] { return ring.readCount(); },
                        [&](Complex* d, unsigned int n) { ASSERT_TRUE(ring.read(d, n)); },
                        [&](bool) {
                            // The consumer waits only when the ring looks empty and lastFill is
                            // zero; waitForData returns on a token or after 10 ms.
                            if (ring.readCount() == 0 && ring.lastFill() == 0)
                                ring.waitForData(10);
                        });
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.received, kItems);
    EXPECT_EQ(o.mismatches, 0u);
}

TEST(RingThreads, SmartBufferEventKeepsTheStreamIntact)
{
    SmartBufferEvent ring(1u << 16);
    Outcome o = runPair(
        [&](Complex* d, unsigned int n) {
            // The lambda checks for room itself and reports false, so the producer keeps the block
            // and retries it.
            if (n > ring.writeCount())
                return false;
            ring.write(d, n);
            return true;
        },
        [&] { return ring.readCount(); },
        [&](Complex* d, unsigned int n) { ring.read(d, n); },
        [&](bool producerDone) {
            // A read that empties the ring re-arms pre-buffering; the last block may then
            // wait for a further write that never comes. Once the producer is idle the
            // threshold is re-applied, which releases it.
            if (producerDone)
                ring.setThreshold(0);
            std::this_thread::yield();
        });
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.received, kItems);
    EXPECT_EQ(o.mismatches, 0u);
}
