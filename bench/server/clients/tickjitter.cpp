// The 1 ms worker tick with 8 started clients on one worker thread: each tick every
// client's DSP channel hands 48 samples of audio to its client, which sends a PCM frame
// over a real WebSocket. Prints the distribution of the intervals between ticks.
//
//     bench_tick_jitter [seconds=10] [clients=8]
#include <QCoreApplication>
#include <QTest>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "client.h"
#include "clientcontainer.h"
#include "clientfakes.h"
#include "clientstorage.h"

namespace {

// Takes v by value so that sorting leaves the caller's order alone, then picks the sample at index
// floor(p·(n−1)). For example, with 1000 intervals p = 0.99 gives index 989. main only calls this
// after checking that intervals is not empty.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Both arguments are optional: without them the run lasts 10 s with 8 clients.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int count = argc > 2 ? std::atoi(argv[2]) : 8;

    using Clock = std::chrono::steady_clock;
    // The tick callback can run on the worker thread while main clears or reads ticks, so every
    // access takes this lock.
    std::mutex lock;
    std::vector<Clock::time_point> ticks;
    std::vector<Complex> audio(48, Complex{0.25, -0.25});

    // bindings own the devices for the whole run, while list hands raw pointers to setBindings.
    // The devices are named S0, S1, …, matching the start messages sent below.
    std::vector<std::unique_ptr<FakeBinding>> bindings;
    QList<SdrHardwareAbstract*> list;
    for (int i = 0; i < count; ++i) {
        bindings.emplace_back(new FakeBinding(QStringLiteral("S%1").arg(i)));
        list << bindings.back().get();
    }
    int made = 0;
    // The first channel marks every tick; all of them produce a block of audio.
    struct ChannelFactory : FakeDspManager {
        std::function<DspChannelAbstract*()> make;
        DspChannelAbstract* createDspChannel() override { return make(); }
    };
    ChannelFactory channels;
    channels.make = [&]() -> DspChannelAbstract* {
        auto channel = new FakeChannel;
        // Only the first call sees made == 0. marker is captured by value, so each channel keeps
        // its own flag even though made keeps counting.
        const bool marker = made++ == 0;
        // lock, ticks and audio are captured by reference; all are locals of main declared before
        // storage, so they outlive every channel.
        channel->onProcess = [&, marker](ClientAbstract* client) {
            if (marker) {
                std::lock_guard<std::mutex> guard(lock);
                ticks.push_back(Clock::now());
            }
            client->setAudio(audio.data(), static_cast<int>(audio.size()));
        };
        return channel;
    };
    struct Bridge : FakeBridge {
        DspManagerAbstract* target = nullptr;
        DspManagerAbstract* dspManager() override { return target; }
    };
    // The bridge returns the channel factory as its DSP manager and carries the device list that
    // the start messages name.
    Bridge benchBridge;
    benchBridge.target = &channels;
    benchBridge.controlObject.setBindings(list);

    ClientStorage storage(benchBridge, nullptr, 1);
    DescriptorServer listener;
    // Each accepted socket descriptor is handed straight to the storage, which makes a client for
    // it.
    listener.onDescriptor = [&storage](qintptr descriptor) { storage.addClient(descriptor); };
    listener.listen(QHostAddress::LocalHost);

    std::vector<std::unique_ptr<QWebSocket>> peers;
    qint64 received = 0;
    for (int i = 0; i < count; ++i) {
        peers.emplace_back(new QWebSocket);
        QWebSocket* peer = peers.back().get();
        // received counts binary messages from all peers together; only the total is printed.
        QObject::connect(peer, &QWebSocket::binaryMessageReceived, [&](const QByteArray&) { ++received; });
        peer->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(listener.serverPort())));
        (void)QTest::qWaitFor([&] { return peer->state() == QAbstractSocket::ConnectedState; }, 5000);
        peer->sendTextMessage(QStringLiteral("start:S%1,0;").arg(i));
    }
    (void)QTest::qWaitFor([&] { return storage.container(0)->clientCount() == count; }, 5000);
    std::printf("started clients on one worker: %d\n", storage.container(0)->clientCount());
    {
        std::lock_guard<std::mutex> guard(lock);
        // Ticks from the connection and start phase are discarded, so the distribution covers only
        // steady streaming.
        ticks.clear();
    }
    // qWait keeps the main event loop running for the measured period.
    QTest::qWait(static_cast<int>(seconds * 1000));

    std::vector<double> intervals;
    {
        std::lock_guard<std::mutex> guard(lock);
        // n ticks give n − 1 intervals, which is why the printed tick count adds one back.
        for (size_t i = 1; i < ticks.size(); ++i)
            intervals.push_back(std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count());
    }
    // With fewer than two ticks there is no interval to report, so the program exits with status
    // 1.
    if (intervals.empty()) {
        std::printf("no ticks\n");
        return 1;
    }
    std::printf("ticks: %zu in %.1f s, PCM frames received: %lld\n", intervals.size() + 1, seconds,
        static_cast<long long>(received));
    std::printf("tick interval ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", percentile(intervals, 0.5),
        percentile(intervals, 0.9), percentile(intervals, 0.99), percentile(intervals, 0.999),
        *std::max_element(intervals.begin(), intervals.end()));
    return 0;
}
