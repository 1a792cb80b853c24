/*
 * Tests DspChannel through the steps the engine and receiver use. attach sets the source rate and
 * the 48 kHz audio rate, then calls srcBuffer() to build the rings. feed writes pieces into the
 * source ring and calls process() after each piece. FakeClient records the audio, block sizes and
 * S-meter readings it is given. The receive tests compare ring read counts and client output, and
 * the transmit tests write audio with writeToDst and read back the SmartBufferEvent or
 * TransmitBuffer handed to attach.
 */
#include <gtest/gtest.h>

#include <QMutexLocker>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dspchannel.h"
#include "ringsizing.h"
#include "fakeclient.h"
#include "messagecatcher.h"
#include "smartbufferevent.h"
#include "transmitbuffer.h"

namespace {

using Mod = DspChannelAbstract::Modulation;

// Builds a complex exponential where sample k has phase 2π·hz·(k+start)/rate, so a negative hz
// puts the tone below the centre and start lets a second call carry on the first call's phase.
std::vector<Complex> tone(double hz, double rate, int n, double amplitude = 0.1, int start = 0)
{
    std::vector<Complex> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const double phase = 2 * M_PI * hz / rate * (k + start);
        x[size_t(k)] = {amplitude * std::cos(phase), amplitude * std::sin(phase)};
    }
    return x;
}

// What the engine does when it attaches a channel to a receiver at this rate.
void attach(DspChannel& channel, double rate, SmartBufferEvent* transmit = nullptr)
{
    channel.setSrcSampleRate(rate);
    channel.setDstSampleRate(48000);
    if (transmit)
        channel.setDstBuffer(transmit);
    // The return value is ignored; the call matters because the first srcBuffer() makes the
    // channel prepared and sizes its rings, as StaysSmallUntilAttached checks.
    channel.srcBuffer();
}

// Feeds the samples as the receiver thread would and runs process() after each piece.
void feed(DspChannel& channel, const std::vector<Complex>& x, int piece)
{
    RingBuffer<Complex>* ring = channel.srcBuffer();
    for (size_t at = 0; at < x.size(); at += size_t(piece)) {
        // The last piece is shorter when the length is not a multiple of piece: 250 samples in
        // pieces of 100 go in as 100, 100 and 50.
        const unsigned n = unsigned(std::min<size_t>(size_t(piece), x.size() - at));
        // A full ring fails the assertion and returns from feed, so no further pieces are written
        // or processed.
        ASSERT_TRUE(ring->write(const_cast<Complex*>(x.data()) + at, n));
        channel.process();
    }
}

// Largest |re| or |im| from index from onward; callers start halfway so the filters' settling is
// skipped.
double peak(const std::vector<Complex>& y, size_t from)
{
    double m = 0;
    for (size_t i = from; i < y.size(); ++i)
        m = std::max({m, std::fabs(y[i].re), std::fabs(y[i].im)});
    return m;
}

} // namespace

TEST(DspChannel, StaysSmallUntilAttached)
{
    DspChannel channel;
    channel.setModulation(DspChannelAbstract::USB);
    // Before attaching, the I/Q tap holds a single sample; the full IqTapSize and the rate-sized
    // source ring appear only once srcBuffer() is first called.
    EXPECT_FALSE(channel.isPrepared());
    EXPECT_EQ(channel.iqBuffer()->size(), 1u);

    RingBuffer<Complex>* ring = channel.srcBuffer();
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(channel.isPrepared());
    EXPECT_EQ(ring->size(), RingSizing::forRate(channel.srcSampleRate()));
    EXPECT_EQ(channel.iqBuffer()->size(), DspChannel::IqTapSize);
    // A second srcBuffer() returns the same ring instead of building another.
    EXPECT_EQ(channel.srcBuffer(), ring);
}

// A receiver that writes as fast as the channel reads: one call takes what the ring held
// when it began and returns, so that the client's thread gets on with its other work.
TEST(DspChannel, OneCallTakesOnlyWhatWaitedWhenItBegan)
{
    // Each setAudio stands in for the receiver writing another 4096 samples while process() runs;
    // the 1000-refill cap keeps a process() that never stopped reading from looping forever.
    struct RefillingClient : FakeClient {
        void setAudio(Complex* data, int count) override
        {
            FakeClient::setAudio(data, count);
            if (refills < 1000 && ring->write(piece.data(), unsigned(piece.size())))
                ++refills;
        }
        RingBuffer<Complex>* ring = nullptr;
        std::vector<Complex> piece = tone(1000, 48000, 4096);
        int refills = 0;
    };
    DspChannel channel;
    attach(channel, 48000);
    RefillingClient client;
    client.ring = channel.srcBuffer();
    channel.open(&client);
    const std::vector<Complex> first = tone(1000, 48000, 2 * DspChannel::BlockLimit);
    ASSERT_TRUE(client.ring->write(const_cast<Complex*>(first.data()), unsigned(first.size())));

    // Two BlockLimit blocks are waiting, so setAudio runs twice and two refills of 4096 land
    // behind them unread; the second call takes those 8192 as one block, refills once more and
    // leaves 4096.
    channel.process();
    EXPECT_EQ(client.refills, 2) << "one block's worth written back per block taken";
    EXPECT_EQ(client.ring->readCount(), 2u * 4096u) << "what came meanwhile waits for the next call";
    channel.process();
    EXPECT_EQ(client.refills, 3);
    EXPECT_EQ(client.ring->readCount(), 4096u);
}

// The source ring holds about half a second to a second at the source rate and grows
// with a higher rate while samples go on flowing.
TEST(DspChannel, SourceRingFollowsTheRateUp)
{
    DspChannel channel;
    attach(channel, 192000);
    RingBuffer<Complex>* ring = channel.srcBuffer();
    // At 192 kHz the ring is 2^17 = 131072 samples, about 0.68 s; at 1.536 MHz it becomes 2^20 =
    // 1048576, again about 0.68 s.
    EXPECT_EQ(ring->size(), 1u << 17);
    channel.setSrcSampleRate(96000);
    EXPECT_EQ(channel.srcBuffer(), ring) << "never shrinks";
    channel.setSrcSampleRate(1536000);
    EXPECT_EQ(channel.srcBuffer()->size(), 1u << 20);

    FakeClient client;
    channel.open(&client);
    std::vector<Complex> x(4096, Complex{0.1, 0.0});
    // These 4096 samples go to the replaced ring; process() reads only the ring srcBuffer() now
    // returns, and it empties that one.
    ring->write(x.data(), 4096); // a receiver still holding the old ring
    channel.srcBuffer()->write(x.data(), 4096);
    channel.process();
    EXPECT_EQ(channel.srcBuffer()->readCount(), 0u) << "the new ring is read";
}

// The blocks are made at the first attach from the settings stored so far: a channel
// set up before it is attached must sound exactly like one set up afterwards.
TEST(DspChannel, SettingsMadeBeforeAttachAreApplied)
{
    struct Case {
        const char* name;
        double rate;
        std::function<void(DspChannel&)> settings;
    };
    // Each row is applied once before attach and once after; the resulting audio must match sample
    // for sample.
    const Case cases[] = {
        {"usb", 192000,
            [](DspChannel& c) {
                c.setModulation(DspChannelAbstract::USB);
                c.setFilter(300, 2700);
                c.setHeterodyne(5000);
                c.setAgcMode(DspChannelAbstract::Fast);
                c.setVolume(-6);
            }},
        {"am post filter kept", 312500,
            [](DspChannel& c) {
                c.setFilter(-3000, 3000);
                c.setModulation(DspChannelAbstract::USB);
                c.setFilter(200, 2500);
                // The order of filter and modulation changes is part of what the channel stores,
                // and both channels receive the identical sequence.
                c.setModulation(DspChannelAbstract::AM);
                c.setAgcGainMaximum(20);
                c.setAgcMode(DspChannelAbstract::Off);
            }},
        {"cw", 3072000,
            [](DspChannel& c) {
                c.setModulation(DspChannelAbstract::CW);
                c.setFilter(-400, 400);
                c.setCwPitch(900);
                c.setHeterodyne(-2000);
            }},
        {"sam with notch", 78125,
            [](DspChannel& c) {
                c.setModulation(DspChannelAbstract::SAM);
                c.setAnfEnable(true);
                c.setAgcGainMinimum(-20);
            }},
        {"nfm", 96000, [](DspChannel& c) { c.setModulation(DspChannelAbstract::NFM); }},
        {"wfm", 192000, [](DspChannel& c) { c.setModulation(DspChannelAbstract::WFM); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        FakeClient early, late;
        DspChannel before, after;
        // before receives its settings and then attach, after the reverse; each is then fed the
        // same input, so any difference comes from the order alone.
        row.settings(before);
        attach(before, row.rate);
        attach(after, row.rate);
        row.settings(after);
        before.open(&early);
        after.open(&late);

        // Something for every case's pass band, and plenty outside it.
        const int n = int(row.rate / 4);
        // A constant 0.05 offset lies under all the tones.
        std::vector<Complex> x(size_t(n), Complex{0.05, 0.0});
        for (const auto& [hz, amplitude] : {std::pair{1000.0, 0.1}, {2000.0, 0.05}, {-2000.0, 0.05}, {-3100.0, 0.03}, {7000.0, 0.1}}) {
            const std::vector<Complex> t = tone(hz, row.rate, n, amplitude);
            for (size_t i = 0; i < x.size(); ++i) {
                x[i].re += t[i].re;
                x[i].im += t[i].im;
            }
        }
        // Pieces of one millisecond: 192 samples at 192 kHz, 3072 at 3.072 MHz, and 78 at 78125
        // Hz, where int drops the .125.
        const int piece = int(row.rate / 1000);
        feed(before, x, piece);
        feed(after, x, piece);

        const std::vector<Complex> a = early.audio(), b = late.audio();
        ASSERT_EQ(a.size(), b.size());
        // A quarter second at 48 kHz is about 12000 samples, so this requires that most of it came
        // out.
        ASSERT_GT(a.size(), 10000u);
        // The second half must carry signal, so the equality below is not just between two
        // silences.
        EXPECT_GT(peak(a, a.size() / 2), 1e-4);
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_DOUBLE_EQ(a[i].re, b[i].re) << i;
            ASSERT_DOUBLE_EQ(a[i].im, b[i].im) << i;
        }
    }
}

namespace {

// The clients' S-meter scale: the energy of a 1 ms block, 20 log10(sqrt(S) + 1e-20) - 30,
// measured at the audio rate after a resampler of gain G (its 8-tap windowed-sinc
// prototype, cut-off 0.4, Blackman-Nuttall with the window's gain correction), and in
// WFM on the source-rate block before any resampler.
double blockEnergyMeter(double magnitude, int samples)
{
    // For a constant magnitude the energy is samples·magnitude²; for example 0.1 over 192 samples
    // gives sqrt(1.92) ≈ 1.386, 20·log10 ≈ 2.83, minus 30 ≈ -27.17.
    double energy = 0.0;
    for (int k = 0; k < samples; ++k)
        energy += magnitude * magnitude;
    return 20.0 * std::log10(std::sqrt(energy) + 1e-20) - 30.0;
}

double prototypeGain()
{
    // DC gain of the prototype, the sum of its taps; with 8 taps the centre falls at 3.5, so k is
    // never 0 and the sinc needs no special case.
    constexpr int Taps = 8;
    double gain = 0.0;
    for (int i = 0; i < Taps; ++i) {
        const double k = i - (Taps - 1) / 2.0;
        const double c = 2 * M_PI * i / (Taps - 1);
        const double window = (0.3635819 - 0.4891775 * std::cos(c) + 0.1365995 * std::cos(2 * c)
                                  - 0.0106411 * std::cos(3 * c)) * 2.7542287033;
        gain += std::sin(2 * M_PI * 0.4 * k) / (M_PI * k) * window;
    }
    return gain;
}

} // namespace

TEST(DspChannel, SmeterReadsAsTheOneMillisecondBlockEnergyMeter)
{
    struct Case {
        Mod mod;
        double rate;
        double amplitude;
    };
    for (const Case c : {Case{Mod::USB, 192000, 0.1}, Case{Mod::USB, 96000, 0.01}, Case{Mod::AM, 384000, 0.1},
             Case{Mod::CW, 192000, 0.1}, Case{Mod::WFM, 192000, 0.1}, Case{Mod::WFM, 384000, 0.01}}) {
        SCOPED_TRACE(testing::Message() << "modulation " << int(c.mod) << " at " << c.rate << " Hz, " << c.amplitude);
        FakeClient client;
        DspChannel channel;
        attach(channel, c.rate);
        channel.setModulation(c.mod);
        channel.setFilter(-3000, 3000);
        channel.open(&client);
        const int perMs = int(c.rate / 1000);
        // 1500 ms of tone fed in 1 ms pieces, so the last reading comes long after the filters
        // have settled.
        feed(channel, tone(1000, c.rate, perMs * 1500, c.amplitude), perMs);
        ASSERT_FALSE(client.smeter().empty());
        // For WFM at 192 kHz and 0.1 the expected value is the -27.17 worked out for
        // blockEnergyMeter; the other modes use 48 samples and the amplitude scaled by the
        // prototype gain.
        const double expected = c.mod == Mod::WFM ? blockEnergyMeter(c.amplitude, perMs)
                                                  : blockEnergyMeter(c.amplitude * prototypeGain(), 48);
        EXPECT_NEAR(client.smeter().back(), expected, 0.2);
    }
    // Working back from -24.44: 0.1·G·sqrt(48) ≈ 1.90, so the prototype gain G is about 2.74.
    EXPECT_NEAR(blockEnergyMeter(0.1 * prototypeGain(), 48), -24.44, 0.01) << "the usual reading of a 0.1 tone";
}

TEST(DspChannel, TakesBlocksOfFiftyTo16384Samples)
{
    FakeClient client;
    DspChannel channel;
    attach(channel, 48000);
    channel.open(&client);
    RingBuffer<Complex>* ring = channel.srcBuffer();

    std::vector<Complex> x = tone(1000, 48000, 20000);
    // 49 samples are one short of the 50-sample minimum, so process() takes nothing and all 49
    // stay in the ring.
    ring->write(x.data(), 49);
    channel.process();
    EXPECT_TRUE(client.blocks().empty());
    EXPECT_EQ(ring->readCount(), 49u);

    ring->discard();
    ring->write(x.data(), 20000);
    channel.process();
    // 20000 = 16384 + 3616: the block limit splits the backlog into two blocks, and each block
    // yields one S-meter reading.
    EXPECT_EQ(client.blocks(), (std::vector<int>{16384, 3616}));
    EXPECT_EQ(client.smeter().size(), 2u);
    EXPECT_EQ(ring->readCount(), 0u);
    // The raw samples go to the I/Q tap too; the second block no longer fits.
    EXPECT_EQ(channel.iqBuffer()->readCount(), 16384u);
}

// Below the audio rate a full block resamples to more than the output buffer holds:
// the channel takes shorter blocks instead of writing past it or dropping samples.
TEST(DspChannel, SlowSourceBlocksFitTheOutput)
{
    // Below 48 kHz resampling expands: a 16384 block would grow to 16384·48000/39062.5 ≈ 20133
    // output samples.
    const double rate = 39062.5;
    MessageCatcher messages;
    FakeClient client;
    DspChannel channel;
    attach(channel, rate);
    channel.open(&client);
    EXPECT_LT(channel.blockLimit(), 16384);

    const std::vector<Complex> x = tone(1000, rate, 30000);
    RingBuffer<Complex>* ring = channel.srcBuffer();
    ring->write(const_cast<Complex*>(x.data()), unsigned(x.size()));
    channel.process();

    const unsigned left = ring->readCount();
    // What remains must be less than a minimum block, so process() kept taking blocks until it
    // could not take another.
    EXPECT_LT(left, DspChannel::MinBlock);
    for (int block : client.blocks())
        EXPECT_LE(block, 16384);
    // The samples taken times 48000/39062.5 = 1.2288 must match the audio produced, within 2
    // samples.
    EXPECT_NEAR(double(client.audioCount()), (x.size() - left) * 48000 / rate, 2.0);
    // MessageCatcher collects warnings; there must be none, so no overrun was reported.
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.messages().join('\n').toStdString();
}

TEST(DspChannel, WithoutClientNothingIsTaken)
{
    DspChannel channel;
    attach(channel, 48000);
    // With a null client process() leaves the ring as it is; the second channel below is never
    // opened at all.
    channel.open(nullptr);
    std::vector<Complex> x = tone(1000, 48000, 1000);
    channel.srcBuffer()->write(x.data(), 1000);
    channel.process();
    EXPECT_EQ(channel.srcBuffer()->readCount(), 1000u);

    FakeClient client;
    DspChannel closed;
    attach(closed, 48000);
    closed.srcBuffer()->write(x.data(), 1000);
    closed.process();
    EXPECT_EQ(closed.srcBuffer()->readCount(), 1000u);
}

TEST(DspChannel, OpenEmptiesTheSourceRingAndFadesIn)
{
    FakeClient client;
    DspChannel channel;
    attach(channel, 48000);
    std::vector<Complex> x = tone(1000, 48000, 500);
    channel.srcBuffer()->write(x.data(), 500);
    // open discards the 500 samples queued before it and starts the volume gain at 0.
    channel.open(&client);
    EXPECT_EQ(channel.srcBuffer()->readCount(), 0u);
    EXPECT_EQ(channel.volumeGain(), 0.0);

    // Modulation 9: no demodulator, one output sample per source sample at 48 kHz.
    channel.setModulation(DspChannelAbstract::Modulation(9));
    channel.srcBuffer()->write(x.data(), 50);
    channel.process();
    ASSERT_EQ(client.audioCount(), 50u);
    // Each sample moves the gain 5% of the remaining way toward 1.0, so after 50 samples it is 1 -
    // 0.95^50 ≈ 0.923.
    EXPECT_NEAR(channel.volumeGain(), 1.0 - std::pow(0.95, 50), 1e-12);

    // A second open while open changes nothing.
    channel.open(&client);
    EXPECT_NEAR(channel.volumeGain(), 1.0 - std::pow(0.95, 50), 1e-12);
}

TEST(DspChannel, VolumeAndPitchSetters)
{
    DspChannel channel;
    // The target is 10^(dB/30), so 6 dB gives 10^0.2 ≈ 1.585; -59.9 and below give 0, and volume()
    // returns the dB value as it was set.
    const struct { double dB, target; } volumes[] = {
        {-60, 0.0}, {-59.9, 0.0}, {-59.8, std::pow(10.0, -59.8 / 30)}, {6, std::pow(10.0, 0.2)}, {0, 1.0}};
    for (const auto& row : volumes) {
        channel.setVolume(row.dB);
        EXPECT_NEAR(channel.volumeTarget(), row.target, 1e-15) << row.dB;
        EXPECT_EQ(channel.volume(), row.dB);
    }

    // The pitch is clamped to 300..1500 Hz: 100 is stored as 300 and 2000 as 1500, while values
    // inside the range are kept.
    const struct { double asked, stored; } pitches[] = {{100, 300}, {2000, 1500}, {700, 700}, {1000, 1000}};
    for (const auto& row : pitches) {
        channel.setCwPitch(row.asked);
        EXPECT_EQ(channel.cwPitch(), row.stored) << row.asked;
    }
}

TEST(DspChannel, TransmitRateAndBufferingFollowTheSourceRate)
{
    // The transmit rate comes from the source rate and setTxSampleRate does not override it: in
    // these rows the multiples of 48000 give 48000 and 78125 and 312500 give 39062.5.
    const struct { double source, transmit; } rates[] = {
        {192000, 48000}, {3072000, 48000}, {48000, 48000}, {78125, 39062.5}, {312500, 39062.5}, {39062.5, 39062.5}};
    for (const auto& row : rates) {
        DspChannel channel;
        channel.setSrcSampleRate(row.source);
        EXPECT_EQ(channel.txSampleRate(), row.transmit) << row.source;
        channel.setTxSampleRate(12345);
        EXPECT_EQ(channel.txSampleRate(), row.transmit);
    }

    // The threshold is the buffering clamped to 50..900 ms times the transmit rate: 10 ms gives
    // 50·48 = 2400, 1000 ms gives 900·48 = 43200, and 50 ms at 39062.5 Hz gives 1953.125,
    // truncated to 1953.
    const struct { double source; ushort ms; unsigned threshold; } buffering[] = {
        {192000, 10, 2400}, {192000, 1000, 43200}, {192000, 200, 9600}, {312500, 50, 1953}};
    for (const auto& row : buffering) {
        DspChannel channel;
        SmartBufferEvent buffer(131072);
        channel.setTxBuffering(row.ms); // no buffer yet: nothing
        attach(channel, row.source, &buffer);
        EXPECT_EQ(channel.dstBuffer(), &buffer);
        channel.setTxBuffering(row.ms);
        EXPECT_EQ(buffer.threshold(), row.threshold) << row.ms;
    }
}

TEST(DspChannel, TransmitsSilenceWithoutVoiceModulationAndClipsTheRest)
{
    // Amplitude 10 with im equal to re, far beyond ±1, so any clipping shows in the peak.
    const std::vector<Complex> loud = [] {
        std::vector<Complex> x = tone(1000, 48000, 4800, 10.0);
        for (Complex& s : x)
            s.im = s.re;
        return x;
    }();
    const struct { int modulation; bool silent; } rows[] = {
        {DspChannelAbstract::CW, true}, {DspChannelAbstract::NFM, true}, {DspChannelAbstract::WFM, true}, {9, true},
        {DspChannelAbstract::AM, false}, {DspChannelAbstract::USB, false}, {DspChannelAbstract::DSB, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.modulation);
        DspChannel channel;
        SmartBufferEvent buffer(65536);
        attach(channel, 192000, &buffer);
        channel.setModulation(Mod(row.modulation));
        channel.writeToDst(const_cast<Complex*>(loud.data()), unsigned(loud.size()));
        // At a 192 kHz source the transmit rate is 48 kHz, the same as the audio rate, so the
        // sample count is unchanged.
        ASSERT_EQ(buffer.readCount(), loud.size());
        std::vector<Complex> out(loud.size());
        buffer.read(out.data(), unsigned(out.size()));
        const double top = peak(out, 0);
        if (row.silent) {
            EXPECT_EQ(top, 0.0);
        } else {
            // The voice modes clip to exactly ±1 rather than scaling the signal down.
            EXPECT_EQ(top, 1.0);
        }
    }
}

TEST(DspChannel, RefusesBadRatesAndMissingSamples)
{
    MessageCatcher messages;
    DspChannel channel;
    SmartBufferEvent buffer(65536);
    attach(channel, 192000, &buffer);
    // Zero, negative, NaN and infinite rates are refused with one warning per setter call: 4
    // values × 2 setters = 8, and both rates stay as they were.
    for (double bad : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
        channel.setSrcSampleRate(bad);
        channel.setDstSampleRate(bad);
    }
    EXPECT_EQ(channel.srcSampleRate(), 192000);
    EXPECT_EQ(channel.dstSampleRate(), 48000);
    EXPECT_EQ(messages.count(), 8);

    channel.setModulation(DspChannelAbstract::USB);
    // A null audio pointer writes nothing and adds one more warning.
    channel.writeToDst(nullptr, 480);
    EXPECT_EQ(buffer.readCount(), 0u);
    EXPECT_EQ(messages.count(), 9);
}

// The driver thread reads the transmit buffer while the client's thread transmits and
// the main thread changes the rate, which rebuilds the transmit chain and empties the
// buffer. Every sample the driver gets must come out of the chain whole, and the
// buffer's counters must stay consistent.
TEST(DspChannel, TransmitSurvivesRateChangesWhileTheDriverReads)
{
    auto buffer = std::make_shared<TransmitBuffer>(131072u);
    buffer->setThreshold(2000);
    DspChannel channel;
    attach(channel, 192000, buffer.get());
    channel.setModulation(DspChannelAbstract::USB);

    std::atomic<bool> running{true};
    std::atomic<long> reads{0};
    std::thread driver([&] {
        std::vector<Complex> out(200);
        while (running) {
            buffer->readGuarded(out.data(), 200);
            for (const Complex& s : out)
                ASSERT_TRUE(std::fabs(s.re) <= 1.0 && std::fabs(s.im) <= 1.0);
            ++reads;
        }
    });
    std::thread client([&] {
        std::vector<Complex> audio = tone(1000, 48000, 480, 0.5);
        while (running) {
            channel.writeToDst(audio.data(), unsigned(audio.size()));
            // Depending on the driver's read count at that moment, this thread also clears the
            // transmit buffer, racing the rebuilds from the main thread.
            if (reads % 7 == 0)
                channel.clearTx();
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    bool fast = false;
    while (std::chrono::steady_clock::now() < end) {
        // Alternating 312500 and 192000 every 2 ms switches the transmit rate between 39062.5 and
        // 48000 Hz, rebuilding the chain each time.
        channel.setSrcSampleRate(fast ? 192000 : 312500);
        fast = !fast;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running = false;
    client.join();
    driver.join();

    EXPECT_GT(reads.load(), 100);
    // With no threshold everything stored is visible: stored and free add up.
    buffer->setThreshold(0);
    EXPECT_EQ(buffer->readCount() + buffer->writeCount(), buffer->size());
}
