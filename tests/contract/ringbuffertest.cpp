#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "norlundcomplex.h"
#include "ringbuffer.h"
#include "ringbufferevent.h"

TEST(RingBuffer, WriteReadRules)
{
    RingBuffer<Complex> ring(16);
    std::vector<Complex> in(17), out(17);
    for (int i = 0; i < 17; ++i)
        in[i] = Complex{double(i), double(-i)};

    EXPECT_FALSE(ring.write(in.data(), 17));
    EXPECT_EQ(ring.writeCount(), 16u);
    EXPECT_TRUE(ring.write(in.data(), 0)) << "an empty block fits";
    EXPECT_TRUE(ring.write(in.data(), 10));
    EXPECT_FALSE(ring.read(out.data(), 11));
    EXPECT_EQ(ring.readCount(), 10u);
    EXPECT_TRUE(ring.read(out.data(), 10));
    EXPECT_EQ(out[9].re, 9.0);
    EXPECT_EQ(ring.writeCount(), 16u);

    ring.write(in.data(), 5);
    ring.clear();
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_EQ(ring.writeCount(), 16u);
}

TEST(RingBuffer, DiscardDropsOnlyWhatTheConsumerSees)
{
    RingBuffer<int> ring(8);
    int in[6] = {1, 2, 3, 4, 5, 6};
    ring.write(in, 3);
    ring.discard();
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_EQ(ring.writeCount(), 8u);
    ring.write(in + 3, 3);
    int out[3] = {};
    ASSERT_TRUE(ring.read(out, 3));
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[2], 6);
}

TEST(RingBuffer, FullCycleOfTwoToTheTwentyOne)
{
    const unsigned int n = 1u << 21;
    RingBuffer<Complex> ring(n);
    std::vector<Complex> block(n);
    EXPECT_TRUE(ring.write(block.data(), n));
    EXPECT_EQ(ring.writeCount(), 0u);
    EXPECT_TRUE(ring.read(block.data(), n));
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_EQ(ring.writeCount(), n);
}

TEST(RingBufferEvent, WriteReadRules)
{
    RingBufferEvent<char> ring(16);
    char in[17] = "abcdefghijklmnop";
    char out[17] = {};
    EXPECT_FALSE(ring.write(in, 0));
    EXPECT_FALSE(ring.write(in, 17));
    EXPECT_EQ(ring.writeCount(), 16u);
    EXPECT_TRUE(ring.write(in, 4));
    EXPECT_FALSE(ring.read(out, 0));
    EXPECT_FALSE(ring.read(out, 5));
    EXPECT_EQ(ring.readCount(), 4u);
    EXPECT_TRUE(ring.read(out, 4));
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_EQ(ring.lastFill(), 0u);
}

TEST(RingBufferEvent, SemaphoreHoldsAtMostOneToken)
{
    RingBufferEvent<int> ring(16);
    int in[4] = {1, 2, 3, 4};
    int out[8];
    EXPECT_FALSE(ring.waitForData(0)) << "constructed without a token";

    ring.write(in, 2); // into an empty ring: one token
    ring.write(in, 2); // not empty: no token
    EXPECT_EQ(ring.lastFill(), 4u);
    EXPECT_TRUE(ring.waitForData(10)) << "a token, not the time limit, ends the wait";
    EXPECT_FALSE(ring.waitForData(0)) << "the second write released none";

    // The emptying read takes the token back when there is one.
    ring.read(out, 4);
    ring.write(in, 1);
    ring.read(out, 1);
    EXPECT_FALSE(ring.waitForData(0));
}

TEST(RingBufferEvent, ClearTakesTheTokenAndResizeChangesCapacity)
{
    RingBufferEvent<int> ring(16);
    int in[4] = {1, 2, 3, 4};
    ring.write(in, 4);
    ring.clear();
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_EQ(ring.writeCount(), 16u);
    EXPECT_EQ(ring.lastFill(), 0u);
    EXPECT_FALSE(ring.waitForData(0));

    ring.resize(16);
    EXPECT_EQ(ring.size(), 16u);
    ring.resize(64);
    EXPECT_EQ(ring.size(), 64u);
    EXPECT_EQ(ring.writeCount(), 64u);
}

// A consumer that woke in waitForData holds the token already; the read or clear that
// empties the ring afterwards finds none and must not wait for one. Each such wait
// would cost at least a millisecond, so a few hundred wakes would take that many.
TEST(RingBufferEvent, EmptyingAfterAWakeDoesNotWait)
{
    RingBufferEvent<int> ring(16);
    int in[4] = {1, 2, 3, 4};
    int out[4];
    constexpr int Wakes = 400;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Wakes; ++i) {
        ring.write(in, 4);
        ASSERT_TRUE(ring.waitForData(10));
        ASSERT_TRUE(ring.read(out, 4));
        ring.write(in, 2);
        ASSERT_TRUE(ring.waitForData(10));
        ring.clear();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(Wakes / 2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    EXPECT_FALSE(ring.waitForData(0)) << "no token left behind";
}

TEST(Rings, IndicesWrapPastTwoToTheThirtyTwo)
{
    // Push 2^32 + a few blocks of bytes through: both free-running indices wrap, and
    // the items around the wrap still come out in order because the capacity
    // divides 2^32. An odd block length moves the split point on every pass.
    const quint32 capacity = 1u << 21;
    const quint32 block = capacity - 3;
    RingBuffer<unsigned char> ring(capacity);
    std::vector<unsigned char> in(block), out(block);
    const quint64 wrap = 1ull << 32;
    quint64 position = 0;
    int checked = 0;
    while (position < wrap + 2ull * block) {
        const bool nearWrap = position + 2ull * block > wrap;
        if (nearWrap)
            for (quint32 j = 0; j < block; ++j)
                in[j] = static_cast<unsigned char>((position + j) * 7u);
        ASSERT_TRUE(ring.write(in.data(), block));
        ASSERT_TRUE(ring.read(out.data(), block));
        if (nearWrap) {
            ASSERT_EQ(out, in) << position;
            ++checked;
        }
        position += block;
    }
    EXPECT_GE(checked, 3);
}
