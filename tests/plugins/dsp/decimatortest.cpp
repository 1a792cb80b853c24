#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "decimator64f.h"
#include "halfband64f.h"
#include "noise.h"

TEST(Decimator, StagesForEachRate)
{
    struct Case {
        double src;
        int stages;
        double left;
    };
    for (const Case& c : {Case{48000, 0, 48000}, Case{96000, 1, 48000}, Case{192000, 2, 48000},
             Case{3072000, 6, 48000}, Case{312500, 1, 156250}, Case{39062.5, 0, 39062.5}, Case{150000, 0, 150000}}) {
        Decimator64f d;
        EXPECT_EQ(d.init(c.src, 48000, 21000, 120), c.left) << c.src;
        EXPECT_EQ(d.stages(), c.stages) << c.src;
        for (int i = 0; i < d.stages(); ++i) {
            // Unity gain at 0 Hz (a half band's response at 0 and at half the rate add to 1)
            // and the stop band from where folding would reach the pass band.
            const HalfBand64f& s = d.stage(i);
            double dc = 0.5;
            for (double h : s.sideTaps())
                dc += 2 * h;
            EXPECT_NEAR(dc, 1.0, 1e-5);
            const double rate = c.src / std::pow(2.0, i);
            EXPECT_LT(HalfBand64f::stopbandDb(s.sideTaps(), 0.5 - 21000 / rate), -120.0);
        }
    }
    // The last stage before the audio rate is the long one: 21..27 kHz at 96 kHz.
    Decimator64f d;
    d.init(192000, 48000, 21000, 120);
    EXPECT_GT(d.stage(1).taps(), 100);
    EXPECT_LT(d.stage(0).taps(), 50);
}

// Each output is the half-band kernel centred on every second input, the first on
// input 0, and the phase runs on across calls of any length.
TEST(Decimator, OutputIsTheKernelAtEverySecondSampleWhateverTheCalls)
{
    HalfBand64f h;
    ASSERT_TRUE(h.design(96000, 21000, 120));
    const std::vector<double>& side = h.sideTaps();
    const int reach = h.delay();
    const int n = 9001;
    const std::vector<Complex64f> x = noise(n, 4);
    auto at = [&](int i) { return i >= 0 && i < n ? x[size_t(i)] : Complex64f{0, 0}; };

    std::vector<Complex64f> y = x;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> len(1, 5000);
    int written = 0;
    for (int done = 0; done < n;) {
        const int m = std::min(len(rng), n - done);
        std::vector<Complex64f> piece(x.begin() + done, x.begin() + done + m);
        const int got = h.process(piece.data(), m);
        std::copy(piece.begin(), piece.begin() + got, y.begin() + written);
        written += got;
        done += m;
    }
    ASSERT_EQ(written, (n + 1) / 2);
    for (int k = 0; k < written; ++k) {
        const int c = 2 * k - reach;
        double re = 0.5 * at(c).re, im = 0.5 * at(c).im;
        for (size_t j = 0; j < side.size(); ++j) {
            const int o = int(2 * j + 1);
            re += side[j] * (at(c - o).re + at(c + o).re);
            im += side[j] * (at(c - o).im + at(c + o).im);
        }
        ASSERT_NEAR(y[size_t(k)].re, re, 1e-12) << k;
        ASSERT_NEAR(y[size_t(k)].im, im, 1e-12) << k;
    }
}

TEST(Decimator, RefusedDesignsAndEmptyCalls)
{
    HalfBand64f h;
    EXPECT_FALSE(h.design(96000, 24000, 120)); // the band reaches half the output rate
    EXPECT_FALSE(h.design(96000, 0, 120));
    EXPECT_FALSE(h.design(NAN, 1000, 120));
    std::vector<Complex64f> x(10);
    EXPECT_EQ(h.process(x.data(), 10), 0); // never designed
    ASSERT_TRUE(h.design(96000, 21000, 120));
    EXPECT_EQ(h.process(nullptr, 10), 0);
    EXPECT_EQ(h.process(x.data(), 0), 0);

    // A tone beyond the folding edge is gone; one in the pass band keeps its level.
    Decimator64f d;
    d.init(3072000, 48000, 21000, 120);
    for (auto [hz, level] : {std::pair{1000.0, 0.0}, {50000.0, -120.0}, {1537000.0, -120.0}}) {
        const int n = 3072000 / 10;
        std::vector<Complex64f> t(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            t[size_t(i)] = {std::cos(2 * M_PI * hz * i / 3072000), std::sin(2 * M_PI * hz * i / 3072000)};
        d.clear();
        const int m = d.process(t.data(), n);
        ASSERT_EQ(m, n / 64);
        double peak = 0;
        for (int i = m / 2; i < m; ++i)
            peak = std::max(peak, std::hypot(t[size_t(i)].re, t[size_t(i)].im));
        if (level == 0.0)
            EXPECT_NEAR(peak, 1.0, 1e-5) << hz;
        else
            EXPECT_LT(20 * std::log10(peak), level) << hz;
    }
}
