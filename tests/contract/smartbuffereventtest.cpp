/*
 * Tests a ring buffer of complex samples that pre-buffers: reads yield zeros until the fill rises
 * above a threshold, and after that they deliver the samples in the order written. The tests pin
 * down the capacity, which is rounded up to a power of two, and the clamping of threshold and
 * hysteresis. They also cover underruns, refused writes, and what clear and resize reset.
 * writeCount and readCount are the free and the filled slots, and in every expectation here they
 * add up to size.
 */
#include <gtest/gtest.h>

#include <vector>

#include "smartbufferevent.h"

namespace {

// Sample i is (start + i, -(start + i)), so each value tells its own position; with the default
// start, sample 0 is (1, -1) and sample 99 is (100, -100).
std::vector<Complex> ramp(unsigned int n, double start = 1.0)
{
    std::vector<Complex> v(n);
    for (unsigned int i = 0; i < n; ++i)
        v[i] = Complex{start + i, -(start + i)};
    return v;
}

// Callers first fill their output with (7, 7), so a true result proves that the ring wrote zeros
// over it rather than leaving it alone.
bool allZero(const std::vector<Complex>& v)
{
    for (const Complex& c : v)
        if (c.re != 0.0 || c.im != 0.0)
            return false;
    return true;
}

} // namespace

TEST(SmartBufferEvent, CapacityRounding)
{
    struct Case { unsigned int asked; unsigned int capacity; };
    // Capacity is the smallest power of two at or above the request, and 0 stays 0. For example,
    // 96000 gives 131072 and 16385 gives 32768. Anything above 1u << 31 has no 32-bit power of
    // two, so the expected result is 0.
    const Case cases[] = {
        {96000, 131072}, {16384, 16384}, {16385, 32768}, {1, 1}, {2, 2}, {3, 4},
        {0, 0}, {1u << 31, 1u << 31}, {(1u << 31) + 1u, 0}, {0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SmartBufferEvent::roundCapacity(c.asked), c.capacity) << c.asked;

    // A new ring has every slot free, is pre-buffering, and has threshold 0 with hysteresis 1.
    SmartBufferEvent ring(96000);
    EXPECT_EQ(ring.size(), 131072u);
    EXPECT_EQ(ring.writeCount(), 131072u);
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_TRUE(ring.isBuffering());
    EXPECT_EQ(ring.threshold(), 0u);
    EXPECT_EQ(ring.hysteresis(), 1u);
}

TEST(SmartBufferEvent, ZeroCapacityDropsEverythingAndReadsZeros)
{
    SmartBufferEvent ring(0);
    auto in = ramp(4);
    ring.write(in.data(), 4);
    EXPECT_EQ(ring.writeCount(), 0u);
    std::vector<Complex> out(4, Complex{7, 7});
    ring.read(out.data(), 4);
    EXPECT_TRUE(allZero(out));
}

TEST(SmartBufferEvent, ThresholdBoundary)
{
    SmartBufferEvent ring(96000);
    // hysteresis() reports the threshold plus the distance set here, so 9600 + 9600 gives 19200,
    // no matter which setter runs first.
    ring.setHysteresis(9600);
    ring.setThreshold(9600);
    EXPECT_EQ(ring.threshold(), 9600u);
    EXPECT_EQ(ring.hysteresis(), 19200u);

    auto in = ramp(9601);
    // A fill equal to the threshold keeps pre-buffering, and readCount stays 0 while it does.
    ring.write(in.data(), 9600);
    EXPECT_TRUE(ring.isBuffering());
    EXPECT_EQ(ring.readCount(), 0u);
    std::vector<Complex> out(100, Complex{7, 7});
    ring.read(out.data(), 100);
    EXPECT_TRUE(allZero(out)) << "still pre-buffering at exactly the threshold";

    // The one extra sample takes the fill to 9601, above 9600, so the whole fill becomes readable.
    // The first 100 reads are samples 1 to 100.
    ring.write(in.data() + 9600, 1);
    EXPECT_FALSE(ring.isBuffering());
    EXPECT_EQ(ring.readCount(), 9601u);
    ring.read(out.data(), 100);
    EXPECT_EQ(out[0].re, 1.0);
    EXPECT_EQ(out[99].im, -100.0);
}

TEST(SmartBufferEvent, ReadingExactlyTheFillRearmsPrebuffering)
{
    SmartBufferEvent ring(64);
    auto in = ramp(10);
    ring.write(in.data(), 10);
    std::vector<Complex> out(10);
    // Draining the ring to exactly empty turns pre-buffering back on.
    ring.read(out.data(), 10);
    EXPECT_EQ(out[9].re, 10.0);
    EXPECT_TRUE(ring.isBuffering());

    // Threshold 0 ends buffering at the first write again; with a threshold the small
    // block that arrives meanwhile is not delivered.
    ring.setThreshold(5);
    // Three samples are below the threshold of 5, so the read yields zeros. writeCount of 61 (64 -
    // 3) shows the read took nothing out.
    ring.write(in.data(), 3);
    std::vector<Complex> out2(2, Complex{7, 7});
    ring.read(out2.data(), 2);
    EXPECT_TRUE(allZero(out2));
    EXPECT_EQ(ring.writeCount(), 61u);
}

TEST(SmartBufferEvent, UnderrunDiscardsAndRestartsPrebuffering)
{
    SmartBufferEvent ring(64);
    auto in = ramp(10);
    ring.write(in.data(), 10);
    std::vector<Complex> out(11, Complex{7, 7});
    // Asking for 11 samples when only 10 are held is an underrun. The output is zeroed, the 10
    // held samples are thrown away, and pre-buffering starts again.
    ring.read(out.data(), 11);
    EXPECT_TRUE(allZero(out));
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_EQ(ring.writeCount(), 64u);
    EXPECT_TRUE(ring.isBuffering());

    // The ring still works and delivers new data in order after the underrun.
    ring.write(in.data() + 5, 5);
    // With threshold 0, the five-sample write ends buffering at once, so the read gets samples 6
    // to 10.
    std::vector<Complex> out2(5);
    ring.read(out2.data(), 5);
    EXPECT_EQ(out2[0].re, 6.0);
    EXPECT_EQ(out2[4].re, 10.0);
}

TEST(SmartBufferEvent, RefusedWritesAndEmptyReadsChangeNothing)
{
    SmartBufferEvent ring(8);
    auto in = ramp(9);
    ring.write(in.data(), 0);
    // A zero-length write is ignored, and a write larger than the free space is refused whole
    // rather than cut short, so all 8 slots stay free.
    ring.write(in.data(), 9);
    EXPECT_EQ(ring.writeCount(), 8u);
    EXPECT_TRUE(ring.isBuffering());
    // Exactly 8 samples fill the ring and end buffering, because the threshold is 0. The following
    // one-sample write finds no room and changes nothing.
    ring.write(in.data(), 8);
    ring.write(in.data(), 1);
    EXPECT_EQ(ring.writeCount(), 0u);
    EXPECT_EQ(ring.readCount(), 8u);
    std::vector<Complex> out(1, Complex{7, 7});
    // A zero-length read leaves both the output and the fill untouched.
    ring.read(out.data(), 0);
    EXPECT_EQ(out[0].re, 7.0);
    EXPECT_EQ(ring.readCount(), 8u);
}

TEST(SmartBufferEvent, ThresholdAndHysteresisRules)
{
    SmartBufferEvent ring(96000);
    // A threshold above the capacity is clamped to 131072, and the hysteresis is clamped with it.
    ring.setThreshold(200000);
    EXPECT_EQ(ring.threshold(), 131072u);
    EXPECT_EQ(ring.hysteresis(), 131072u);

    SmartBufferEvent ring2(96000);
    ring2.setThreshold(9600);
    ring2.setHysteresis(5);
    EXPECT_EQ(ring2.hysteresis(), 9605u);
    // The threshold of 131070 plus the distance of 5 would be 131075, so the hysteresis is capped
    // at 131072. Setting the distance again gives the same cap.
    ring2.setThreshold(131070);
    EXPECT_EQ(ring2.hysteresis(), 131072u) << "keeps its distance, capped at the capacity";
    ring2.setHysteresis(5);
    EXPECT_EQ(ring2.hysteresis(), 131072u);

    // A threshold below the current fill ends pre-buffering at once.
    SmartBufferEvent ring3(64);
    ring3.setThreshold(40);
    auto in = ramp(20);
    ring3.write(in.data(), 20);
    EXPECT_TRUE(ring3.isBuffering());
    // Lowering the threshold below the fill of 20 ends pre-buffering at once. Raising it to 30,
    // above the fill, turns pre-buffering back on.
    ring3.setThreshold(10);
    EXPECT_FALSE(ring3.isBuffering());
    EXPECT_EQ(ring3.readCount(), 20u);
    ring3.setThreshold(30);
    EXPECT_TRUE(ring3.isBuffering());
}

TEST(SmartBufferEvent, ClearAndResize)
{
    SmartBufferEvent ring(64);
    ring.setHysteresis(3);
    ring.setThreshold(4);
    auto in = ramp(10);
    ring.write(in.data(), 10);
    // clear empties the ring but keeps the threshold of 4 and the hysteresis of 7 (4 + 3).
    ring.clear();
    EXPECT_EQ(ring.writeCount(), 64u);
    EXPECT_EQ(ring.readCount(), 0u);
    EXPECT_TRUE(ring.isBuffering());
    EXPECT_EQ(ring.threshold(), 4u);
    EXPECT_EQ(ring.hysteresis(), 7u);

    ring.write(in.data(), 10);
    // Resizing to the current size keeps the contents. Resizing to 100 rounds up to 128, empties
    // the ring and restarts pre-buffering, but keeps the threshold.
    ring.resize(64);
    EXPECT_EQ(ring.readCount(), 10u) << "same size: nothing happens";
    ring.resize(100);
    EXPECT_EQ(ring.size(), 128u);
    EXPECT_EQ(ring.writeCount(), 128u);
    EXPECT_TRUE(ring.isBuffering());
    EXPECT_EQ(ring.threshold(), 4u);
}

TEST(SmartBufferEvent, WrapsAroundTheStorage)
{
    SmartBufferEvent ring(8);
    auto in = ramp(40);
    std::vector<Complex> out(40);
    unsigned int written = 0, readn = 0;
    // Five samples in and five out on an 8-slot ring make the positions wrap around the storage.
    // Each write ends buffering because the threshold is 0, and each read drains exactly the fill,
    // so the output should equal the input.
    while (readn < 40) {
        unsigned int n = std::min(5u, 40 - written);
        if (n)
            ring.write(in.data() + written, n);
        written += n;
        ring.read(out.data() + readn, 5);
        readn += 5;
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(out[i].re, in[i].re) << i;
}
