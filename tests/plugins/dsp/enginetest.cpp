/*
 * Drives the Sondrel engine, its DspReceiver, channels, spectra and transmit buffers, and the
 * DspControl factory through their public calls, much as the server uses them. Most tests first
 * set receiver and transmitter counts, spectrum size and source rate, then open the engine so that
 * callbackRx fills the input rings and the engine, receiver and spectrum threads run. They then
 * check what reached the channels, spectra, buffers or log before closing again. setReceivers is
 * refused while the engine is open, and ring sizes follow the rate known at open. MessageCatcher
 * keeps the warning text so log lines can be compared exactly.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "dspchannel.h"
#include "dspcontrol.h"
#include "dspreceiver.h"
#include "dspspectrum.h"
#include "fakeclient.h"
#include "messagecatcher.h"
#include "ringsizing.h"
#include "sondrel.h"
#include "transmitbuffer.h"

namespace {

// Builds n samples of a complex exponential at hz for the given rate. start offsets the sample
// index, so a block built with start = 200 continues the tone of the block before it with no phase
// jump.
std::vector<Complex> tone(double hz, double rate, int n, double amplitude, long start = 0)
{
    std::vector<Complex> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const double phase = 2 * M_PI * hz / rate * double(k + start);
        x[size_t(k)] = {amplitude * std::cos(phase), amplitude * std::sin(phase)};
    }
    return x;
}

// Waits ms milliseconds while pumping the Qt event loop, so that signals queued from worker
// threads reach a QSignalSpy during the wait; a plain sleep would leave them queued.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// The configuration the server gives an engine before a client's channel is added.
void configure(Sondrel& engine, int receivers, double rate)
{
    // Transmitters match receivers. Receiver index -1 is passed for the rate, and the ring test
    // below shows every receiver sized by it.
    engine.setReceivers(receivers);
    engine.setTransmitters(receivers);
    engine.setSpectrumSize(16384);
    engine.setSrcSampleRate(-1, rate);
}

} // namespace

// Receiver 2 and receiver -1 lie outside two receivers, and null data with a positive count is
// refused. A zero count is accepted, even with null data.
TEST(Sondrel, CallbackRxRefusals)
{
    MessageCatcher messages;
    Sondrel engine;
    std::vector<Complex> block(200);
    // Before open every block is refused.
    EXPECT_FALSE(engine.callbackRx(block.data(), nullptr, 200, 0)) << "closed";

    configure(engine, 2, 192000);
    engine.open();
    const struct { Complex* data; int count, receiver; bool accepted; } rows[] = {
        {block.data(), 200, 2, false}, {block.data(), 200, -1, false}, {nullptr, 200, 0, false},
        {nullptr, 0, 0, true}, {block.data(), 0, 1, true}, {block.data(), 200, 1, true}};
    for (const auto& row : rows)
        EXPECT_EQ(engine.callbackRx(row.data, nullptr, row.count, row.receiver), row.accepted)
            << row.count << " " << row.receiver;
    // close reports true only when it actually stopped a running engine.
    EXPECT_TRUE(engine.close());
    EXPECT_FALSE(engine.close());
}

// Opened before any receiver exists, the engine drains nothing: the one input ring
// fills up and then refuses whole blocks.
TEST(Sondrel, FullInputRingRefusesWholeBlocks)
{
    MessageCatcher messages;
    Sondrel engine;
    engine.open();
    // Input ring 0 exists even though no receivers were configured.
    RingBufferEvent<Complex>* ring = engine.inputRing(0);
    const unsigned int size = ring->size();
    ASSERT_EQ(size, RingSizing::Smallest) << "no rate known: the smallest ring";
    std::vector<Complex> block(1 << 12);
    // Writes exactly as many 4096-sample blocks as the ring holds, leaving it full.
    for (unsigned i = 0; i < size / block.size(); ++i)
        ASSERT_TRUE(engine.callbackRx(block.data(), nullptr, int(block.size()), 0));
    // Gives the engine thread time to drain, which it cannot do with no receiver, so the ring
    // stays full.
    QThread::msleep(30);
    EXPECT_EQ(ring->readCount(), size);
    EXPECT_FALSE(engine.callbackRx(block.data(), nullptr, 200, 0));
    EXPECT_EQ(messages.last(), "virtual bool Sondrel::callbackRx(Complex*, Complex*, int, int) Skip 200 bytes");
    EXPECT_EQ(ring->readCount(), size);

    // Refused on every block, logged at most once a second with a count of the rest.
    const int logged = messages.count();
    // All of these fall within one second of the first report, so none of them is logged.
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(engine.callbackRx(block.data(), nullptr, 200, 0));
    EXPECT_EQ(messages.count(), logged);
    // After more than a second the next refusal is reported again and carries the 1000 refusals
    // that were held back.
    QThread::msleep(1010);
    EXPECT_FALSE(engine.callbackRx(block.data(), nullptr, 300, 0));
    EXPECT_EQ(messages.last(),
        "virtual bool Sondrel::callbackRx(Complex*, Complex*, int, int) Skip 300 bytes Not logged since the last report: 1000");
}

// The rings are sized by time at the device's rate and given back when the device stops.
TEST(Sondrel, RingsAreSizedByRateAndFreedWhenClosed)
{
    // Powers of two covering at least half a second where possible, for example 48000 → 32768
    // (0.68 s) and 250000 → 131072 (0.52 s). Both 3.072 MHz and 20 MHz stop at 2^21.
    const struct { double rate; unsigned int size; } rows[] = {
        {48000, 1u << 15}, {96000, 1u << 16}, {192000, 1u << 17}, {250000, 1u << 17}, {384000, 1u << 18},
        {3072000, 1u << 21}, {20e6, 1u << 21}};
    for (const auto& row : rows) {
        Sondrel engine;
        configure(engine, 2, row.rate);
        engine.open();
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(engine.inputRing(r)->size(), row.size) << row.rate;
            EXPECT_EQ(engine.receiver(r)->srcBuffer()->size(), row.size) << row.rate;
        }
        // For 192000 Hz, half a second is 96000 ≤ 131072. For 20e6 only the Largest cap is
        // required.
        EXPECT_GE(row.size, std::min(row.rate * 0.5, double(RingSizing::Largest))) << "at least half a second";
        std::vector<Complex> block(4096);
        EXPECT_TRUE(engine.callbackRx(block.data(), nullptr, 4096, 1));
        EXPECT_TRUE(engine.close());
        for (int r = 0; r < 2; ++r) {
            // After close, the engine's ring and the receiver's ring each shrink to at most one
            // element.
            EXPECT_LE(engine.inputRing(r)->size(), 1u) << "freed when the device stops";
            EXPECT_LE(engine.receiver(r)->srcBuffer()->size(), 1u);
        }
    }
}

// An engine exists for every device found; after a device has streamed, its engine
// holds no more than one that never did: transmit buffers and empty rings.
TEST(Sondrel, LargeBuffersGivenBackWhenClosed)
{
    Sondrel engine;
    configure(engine, 2, 192000);
    // Two transmitters, each holding a buffer of Complex samples, make up nearly all storage
    // before open.
    const size_t transmit = 2 * size_t(engine.transmitBuffer(0)->size()) * sizeof(Complex);
    const size_t created = engine.bufferBytes();
    EXPECT_LT(created - transmit, 1024u) << "spectra and receivers made without storage";

    for (int round = 0; round < 2; ++round) {
        engine.open();
        std::vector<Complex> block(4096, Complex{0.5, 0.5});
        for (int r = 0; r < 2; ++r)
            EXPECT_TRUE(engine.callbackRx(block.data(), nullptr, 4096, r));
        QThread::msleep(50); // the engine and receiver threads at work
        // While streaming, the two input rings of 2^17 samples at 192 kHz must be allocated on top
        // of that.
        EXPECT_GT(engine.bufferBytes(), created + 2 * (size_t(1) << 17) * sizeof(Complex));
        EXPECT_TRUE(engine.close());
        // Exactly back to the starting size on each round, so repeated open and close cycles keep
        // nothing.
        EXPECT_EQ(engine.bufferBytes(), created) << round;
    }
}

TEST(Sondrel, ReceiverRebuilds)
{
    MessageCatcher messages;
    Sondrel engine;
    // A new engine reports zero receivers, transmitters and spectrum size until these are set.
    EXPECT_EQ(engine.receivers(), 0);
    EXPECT_EQ(engine.transmitters(), 0);
    EXPECT_EQ(engine.spectrumSize(), 0);

    engine.setReceivers(0);
    EXPECT_TRUE(warnsWith(messages.last(), "virtual void Sondrel::setReceivers(int)", "( 0 ) Incorrect input parameter!"));
    engine.setReceivers(2);
    engine.setSrcSampleRate(1, 192000);
    EXPECT_EQ(engine.receivers(), 2);
    // Receiver 0 was never given a rate and reports 1.0. Receiver 1's 192000 gives an output rate
    // of 48000.
    EXPECT_EQ(engine.srcSampleRate(0), 1.0);
    EXPECT_EQ(engine.srcSampleRate(1), 192000.0);
    EXPECT_EQ(engine.dstSampleRate(1), 48000.0);
    // An index outside the receivers gives 0 for both rates.
    for (int outside : {2, -1}) {
        EXPECT_EQ(engine.srcSampleRate(outside), 0.0);
        EXPECT_EQ(engine.dstSampleRate(outside), 0.0);
    }

    engine.open();
    // The warning is logged and the count stays at 2.
    engine.setReceivers(3);
    EXPECT_TRUE(warnsWith(messages.last(), "virtual void Sondrel::setReceivers(int)",
        "( 3 ) Can't set parameter when Sondrel running!"));
    EXPECT_EQ(engine.receivers(), 2);
    engine.close();

    // Shrinking keeps receiver 0 and its rate. Index 1 then has no receiver, input ring or
    // spectrum.
    engine.setReceivers(1);
    EXPECT_EQ(engine.receivers(), 1);
    EXPECT_EQ(engine.srcSampleRate(0), 1.0);
    EXPECT_EQ(engine.receiver(1), nullptr);
    EXPECT_EQ(engine.inputRing(1), nullptr);
    EXPECT_EQ(engine.spectrum(1), nullptr);

    // Receiver 5 lies beyond the single receiver, so the call is only logged.
    engine.setNoiseBlancer(true, 5);
    EXPECT_EQ(messages.last(), "virtual void Sondrel::setNoiseBlancer(bool, int) Error receiver value: 5 Max in class: 1");
    engine.setTransmitters(0);
    EXPECT_TRUE(warnsWith(messages.last(), "virtual void Sondrel::setTransmitters(int)", "( 0 ) Incorrect input parameter!"));
}

TEST(Sondrel, TransmitBuffersSizedByTheRateWhenMade)
{
    Sondrel engine;
    ASSERT_NE(engine.transmitBuffer(0), nullptr);
    // A new engine already has transmit buffer 0, before any transmit rate is set.
    EXPECT_EQ(engine.transmitBuffer(0)->size(), 131072u);
    // The rate is set before the count, so only the buffers made afterwards (1 and 2) take the
    // size for 96000; buffer 0 keeps its size.
    engine.setTxSampleRate(96000);
    engine.setTransmitters(3);
    EXPECT_EQ(engine.transmitters(), 3);
    EXPECT_EQ(engine.transmitBuffer(0)->size(), 131072u);
    EXPECT_EQ(engine.transmitBuffer(1)->size(), 262144u);
    EXPECT_EQ(engine.transmitBuffer(2)->size(), 262144u);
    EXPECT_EQ(engine.transmitBuffer(3), nullptr);
}

TEST(Sondrel, AttachingNeedsReceiverAndTransmitter)
{
    Sondrel engine;
    engine.setReceivers(2);
    DspChannel channel;
    // Index 1 has no transmit buffer and index 2 has no receiver, so none of these three calls
    // attaches anything.
    engine.addChannel(&channel, 1); // only one transmit buffer
    engine.addChannel(&channel, 2);
    engine.addChannel(nullptr, 0);
    EXPECT_FALSE(channel.isPrepared());
    EXPECT_EQ(channel.dstBuffer(), nullptr);
    EXPECT_EQ(engine.receiver(1)->channelCount(), 0);
    // removeChannel returns false for a channel that is not attached and for null.
    EXPECT_FALSE(engine.removeChannel(&channel));
    EXPECT_FALSE(engine.removeChannel(nullptr));

    engine.setSrcSampleRate(0, 312500);
    engine.addChannel(&channel, 0);
    EXPECT_EQ(channel.srcSampleRate(), 312500);
    // The channel's transmit rate is the source rate divided by 8: 312500 / 8 = 39062.5.
    EXPECT_EQ(channel.txSampleRate(), 39062.5);
    EXPECT_EQ(channel.dstBuffer(), engine.transmitBuffer(0));
    EXPECT_EQ(engine.receiver(0)->channelCount(), 1);
    EXPECT_TRUE(engine.removeChannel(&channel));
    EXPECT_EQ(engine.receiver(0)->channelCount(), 0);
    // After removal the channel still keeps its transmit buffer.
    EXPECT_EQ(channel.dstBuffer(), engine.transmitBuffer(0));
}

TEST(Sondrel, TransmitPreBuffersAFifthOfASecond)
{
    Sondrel engine;
    configure(engine, 1, 192000);
    engine.setTxSampleRate(48000);
    DspChannel channel;
    channel.setModulation(DspChannelAbstract::USB);
    std::vector<Complex> out(512, Complex{9, 9});
    EXPECT_FALSE(engine.callbackTx(nullptr, out.data(), 512, 0)) << "closed";
    engine.open();
    engine.addChannel(&channel, 0);
    // A fifth of a second at 48000 Hz is 9600 samples.
    EXPECT_EQ(engine.transmitBuffer(0)->threshold(), 9600u);
    // Only transmitter 0 exists.
    EXPECT_FALSE(engine.callbackTx(nullptr, out.data(), 512, 1));

    // Fills out with 512 samples of transmitter 0 and returns true if all are zero. out starts at
    // 9+9j, so zeros mean silence was written.
    auto silent = [&] {
        EXPECT_TRUE(engine.callbackTx(nullptr, out.data(), 512, 0));
        return std::all_of(out.begin(), out.end(), [](const Complex& s) { return s.re == 0 && s.im == 0; });
    };
    std::vector<Complex> audio = tone(1000, 48000, 480, 0.5);
    int written = 0;
    // Twenty blocks of 480 reach exactly 9600. Output stays silent even with the threshold itself
    // stored.
    while (written + 480 <= 9600) {
        channel.writeToDst(audio.data(), 480);
        written += 480;
        EXPECT_TRUE(silent()) << written;
    }
    // The 21st block brings the store to 10080, past the threshold, so playback starts.
    channel.writeToDst(audio.data(), 480);
    EXPECT_FALSE(silent());
    // Asking for more than is stored gives zeros and starts pre-buffering again.
    std::vector<Complex> many(20000);
    // 20000 is more than the store holds, so the request is answered with zeros and pre-buffering
    // starts again.
    EXPECT_TRUE(engine.callbackTx(nullptr, many.data(), 20000, 0));
    EXPECT_TRUE(engine.transmitBuffer(0)->isBuffering());
    channel.writeToDst(audio.data(), 480);
    // One block of 480 after the restart is far below the threshold.
    EXPECT_TRUE(silent());
    engine.close();
}

// The blanker of a receiver acts on what the engine hands on, switched between blocks.
TEST(Sondrel, NoiseBlankerClearsImpulsesForTheChannels)
{
    Sondrel engine;
    configure(engine, 1, 192000);
    DspChannel channel; // never opened: its source ring keeps what arrives
    engine.open();
    engine.addChannel(&channel, 0);
    RingBuffer<Complex>* ring = channel.srcBuffer();

    std::vector<Complex> block = tone(1000, 192000, 2000, 0.01);
    // A single impulse of 5+5j in a tone of amplitude 0.01.
    block[1000] = {5.0, 5.0};
    // Sends the block and waits up to 2 s until all of it has reached the channel's source ring.
    // It then replaces block with what the engine handed on.
    auto deliver = [&] {
        ASSERT_TRUE(engine.callbackRx(block.data(), nullptr, int(block.size()), 0));
        QElapsedTimer t;
        t.start();
        while (ring->readCount() < block.size() && t.elapsed() < 2000)
            QThread::msleep(1);
        std::vector<Complex> out(block.size());
        ASSERT_TRUE(ring->read(out.data(), unsigned(out.size())));
        block.swap(out);
    };
    std::vector<Complex> sent = block;
    deliver();
    EXPECT_EQ(block[1000].re, 5.0) << "blanker off";

    engine.setNoiseBlancer(true, 0);
    // block now holds the engine's output, so the original is sent again.
    block = sent;
    deliver();
    // Two samples late: the inputs from two before the impulse to four after it.
    for (size_t i = 1000; i <= 1006; ++i)
        EXPECT_EQ(block[i].re, 0.0) << i;
    EXPECT_NE(block[1007].re, 0.0);
    // Away from the impulse, samples pass unchanged apart from the delay, within 1e-15.
    EXPECT_NEAR(block[1500].re, sent[1498].re, 1e-15);
    engine.close();
}

TEST(Sondrel, SpectrumOnlyWhileOpen)
{
    Sondrel engine;
    std::vector<float> data(16384, 5.0f);
    // With no receivers yet, the call must do no harm.
    engine.readSpectrumRx(0, data.data(), 16384);
    configure(engine, 1, 192000);
    EXPECT_EQ(engine.spectrumSize(), 16384);
    engine.readSpectrumRx(0, data.data(), 16384);
    // Configured but closed, the buffer is left untouched.
    EXPECT_EQ(data.front(), 5.0f);
    engine.open();
    // Receiver 1 does not exist, so nothing is written.
    engine.readSpectrumRx(1, data.data(), 16384);
    EXPECT_EQ(data.front(), 5.0f);
    engine.readSpectrumRx(0, data.data(), 16384);
    EXPECT_NE(data.front(), 5.0f);
}

// Rebuilding the receivers must not connect a kept spectrum a second time.
TEST(Sondrel, OneSignalPerSpectrumAfterRebuilds)
{
    Sondrel engine;
    engine.setReceivers(2);
    engine.setReceivers(1);
    engine.setReceivers(2);
    engine.setSpectrumSize(16384);
    QSignalSpy spy(&engine, &SondrelAbstract::spectrumRxChanged);
    // outer spans from before open to after close, and inner from after open to before close.
    // Dividing each by the frame time, minus or plus 2, gives the lower and upper bounds on the
    // signal count.
    QElapsedTimer outer, inner;
    outer.start();
    engine.open();
    inner.start();
    EXPECT_TRUE(engine.isRunning());
    EXPECT_TRUE(engine.receiver(1)->isRunning());
    EXPECT_TRUE(engine.spectrum(1)->isRunning());
    spin(1000);
    const double least = double(inner.elapsed()) / DspSpectrum::FrameMs - 2;
    engine.close();
    const double most = double(outer.elapsed()) / DspSpectrum::FrameMs + 2;
    // Lets signals still queued at close reach the spy.
    spin(50);
    // About 30 a second for each receiver (one every 33 ms), not twice that.
    int first = 0, second = 0;
    // The first signal argument is the receiver index.
    for (const QList<QVariant>& args : spy)
        (args.at(0).toInt() == 0 ? first : second)++;
    for (int count : {first, second}) {
        EXPECT_GE(count, least);
        EXPECT_LE(count, most);
    }

    EXPECT_FALSE(engine.isRunning());
    for (int r : {0, 1}) {
        EXPECT_FALSE(engine.receiver(r)->isRunning());
        EXPECT_FALSE(engine.spectrum(r)->isRunning());
    }
}

TEST(DspReceiver, CutsBlocksAndSkipsOnlyTheFullChannel)
{
    MessageCatcher messages;
    DspReceiver receiver;
    // Opening only sizes the receiver's ring. The test then calls process directly, with no thread
    // running.
    receiver.open(1u << 15); // gives the ring its size
    receiver.close();
    DspChannel roomy, full;
    receiver.addChannel(&roomy);
    receiver.addChannel(&full);
    // Adding the same channel twice counts it once.
    receiver.addChannel(&full);
    EXPECT_EQ(receiver.channelCount(), 2);

    // Leaves the full channel 100 free places.
    std::vector<Complex> fill(full.srcBuffer()->size() - 100);
    full.srcBuffer()->write(fill.data(), unsigned(fill.size()));
    std::vector<Complex> x = tone(1000, 48000, 16400, 0.5);
    receiver.srcBuffer()->write(x.data(), 16400);
    // process hands on at most 16384 samples per call, so 16400 leaves 16. The full channel has no
    // room for them and is skipped with a log entry, while the roomy one gets them.
    receiver.process();
    EXPECT_EQ(roomy.srcBuffer()->readCount(), 16384u);
    EXPECT_EQ(receiver.srcBuffer()->readCount(), 16u);
    EXPECT_EQ(messages.last(), "void DspReceiver::process() Skip bytes: 16384");

    // 16 + 34 = 50 samples all go out. They fit into the full channel's 100 free places, so this
    // time both channels receive them.
    receiver.srcBuffer()->write(x.data(), 34);
    receiver.process();
    EXPECT_EQ(roomy.srcBuffer()->readCount(), 16434u);
    EXPECT_EQ(full.srcBuffer()->readCount(), fill.size() + 50);
    EXPECT_TRUE(receiver.removeChannel(&full));
    EXPECT_FALSE(receiver.removeChannel(&full));
    EXPECT_EQ(receiver.channelCount(), 1);
}

// A channel outlives what the engine let go of: its transmit buffer stays valid after
// the engine drops the transmitter or is deleted with the device.
TEST(Sondrel, AttachedChannelKeepsItsTransmitBuffer)
{
    DspChannel channel;
    std::vector<Complex> audio = tone(1000, 48000, 480, 0.5);
    {
        Sondrel engine;
        configure(engine, 2, 192000);
        engine.addChannel(&channel, 1);
        SmartBufferEvent* buffer = channel.dstBuffer();
        ASSERT_EQ(buffer, engine.transmitBuffer(1));
        // Transmitter 1 is dropped while the channel still uses its buffer.
        engine.setTransmitters(1);
        EXPECT_EQ(engine.transmitBuffer(1), nullptr);
        channel.setModulation(DspChannelAbstract::USB);
        channel.writeToDst(audio.data(), 480);
        // writeCount is the free space, so 480 samples are now stored.
        EXPECT_EQ(buffer->writeCount(), buffer->size() - 480);
    }
    // The engine is gone, and the channel still writes into the same buffer: 960 samples stored.
    channel.writeToDst(audio.data(), 480);
    EXPECT_EQ(channel.dstBuffer()->writeCount(), channel.dstBuffer()->size() - 960);
    // clearTx empties the buffer back to full free space.
    channel.clearTx();
    EXPECT_EQ(channel.dstBuffer()->writeCount(), channel.dstBuffer()->size());
}

TEST(DspControl, MakesEnginesAndChannels)
{
    DspControl control;
    // Each engine is a child of the control object. Deleting one takes it out of engines().
    SondrelAbstract* a = control.create();
    SondrelAbstract* b = control.create();
    EXPECT_NE(a, b);
    EXPECT_EQ(a->parent(), &control);
    EXPECT_EQ(control.engines(), (QList<SondrelAbstract*>{a, b}));
    delete a;
    EXPECT_EQ(control.engines(), QList<SondrelAbstract*>{b});

    // Client worker threads ask for channels at the same time.
    std::vector<DspChannelAbstract*> made(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < made.size(); ++i)
        threads.emplace_back([&, i] { made[i] = control.createChannel(); });
    for (std::thread& t : threads)
        t.join();
    for (DspChannelAbstract* channel : made) {
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->parent(), nullptr);
        EXPECT_FALSE(channel->isOpen());
        delete channel;
    }
}

// The whole receive path as the server runs it: a driver thread pushes a tone in
// blocks of 200 samples, a worker thread runs the channel every millisecond.
TEST(Sondrel, DriverToneReachesTheClientAndTheSpectrum)
{
    // The tone sits 11 kHz above the centre. Mixed down by 10 kHz it becomes 1 kHz, inside the
    // 200–3000 Hz filter.
    const double rate = 192000, offset = 11000, heterodyne = 10000;
    Sondrel engine;
    configure(engine, 1, rate);
    engine.setNoiseBlancer(true, 0);
    FakeClient client;
    DspChannel channel;
    channel.setModulation(DspChannelAbstract::USB);
    channel.setFilter(200, 3000);
    channel.setHeterodyne(heterodyne);
    channel.setAgcMode(DspChannelAbstract::Off);
    // With AGC off and a maximum gain of 0, the audio level follows the input level.
    channel.setAgcGainMaximum(0);
    QSignalSpy spectra(&engine, &SondrelAbstract::spectrumRxChanged);

    engine.open();
    engine.addChannel(&channel, 0);
    channel.open(&client);
    std::atomic<bool> running{true};
    std::atomic<long> refused{0};
    std::thread driver([&] {
        long sent = 0;
        auto next = std::chrono::steady_clock::now();
        while (running) {
            std::vector<Complex> block = tone(offset, rate, 200, 0.1, sent);
            if (!engine.callbackRx(block.data(), nullptr, 200, 0))
                ++refused;
            sent += 200;
            // 200 samples at 192000 Hz last 1041.7 µs. Sleeping until a running deadline keeps the
            // average rate without drift.
            next += std::chrono::microseconds(1042);
            std::this_thread::sleep_until(next);
        }
    });
    std::thread worker([&] {
        while (running) {
            channel.process();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    spin(800);
    std::vector<float> spectrum(16384);
    engine.readSpectrumRx(0, spectrum.data(), 16384);
    running = false;
    driver.join();
    worker.join();
    engine.close();

    EXPECT_EQ(refused.load(), 0);
    // More than 15 spectrum updates in about 0.8 s.
    EXPECT_GT(spectra.count(), 15);
    const int bin = int(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin());
    // The bin centre of 8192 plus 11000 / 192000 × 16384 gives 9130.7, within one bin.
    EXPECT_NEAR(bin, 8192 + offset / rate * 16384, 1);
    // An amplitude of 0.1 matches 20·log10(0.1) = −20 dB.
    EXPECT_NEAR(spectrum[size_t(bin)], -20.0, 1.0);

    // 1 kHz in the audio at 0.1 x 0.7, after the fade-in and the filters' delay.
    const std::vector<Complex> audio = client.audio();
    ASSERT_GT(audio.size(), 24000u);
    // The last 9600 samples, 0.2 s at 48 kHz, are well past the start-up.
    const size_t from = audio.size() - 9600;
    double sumRe = 0, sumIm = 0, power = 0;
    // Correlates the audio with a 1 kHz exponential. The summed magnitude divided by the count
    // gives the tone's amplitude.
    for (size_t i = from; i < audio.size(); ++i) {
        const double phase = 2 * M_PI * 1000.0 / 48000.0 * double(i);
        sumRe += audio[i].re * std::cos(phase) + audio[i].im * std::sin(phase);
        sumIm += audio[i].im * std::cos(phase) - audio[i].re * std::sin(phase);
        power += audio[i].re * audio[i].re + audio[i].im * audio[i].im;
    }
    const double amplitude = std::hypot(sumRe, sumIm) / 9600;
    EXPECT_NEAR(amplitude, 0.07, 0.002);
    EXPECT_NEAR(power / 9600, amplitude * amplitude, 1e-4) << "nothing but the tone";
    EXPECT_FALSE(client.smeter().empty());
}
