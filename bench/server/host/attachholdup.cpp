// How long one client's attach holds up the other clients of its worker thread. Client
// A streams on one device; client B, on the same worker, starts another device, whose
// driver stop and start run in that worker thread. The gap between A's ticks during
// B's attach is the hold-up. Drivers wait the way real ones do: a blocking wait, a
// local event loop (a transceiver's start waits 20 ms that way) or a stream thread
// that is joined and started (the test device driver).
//
//     bench_attach_holdup [repeats=20]
#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bindingfakes.h"
#include "clientcontainer.h"
#include "clientfakes.h"
#include "clientstorage.h"
#include "sdrhardware.h"

namespace {

using Clock = std::chrono::steady_clock;

// The three ways WaitingDriver spends its time in start and stop.
enum class Wait { Blocking, EventLoop, Thread };

// A RecDriver that also waits. In Blocking and EventLoop modes start waits 20 ms and stop waits 5
// ms; in Thread mode start launches a loop thread and stop joins it.
class WaitingDriver : public RecDriver
{
public:
    WaitingDriver(const DeviceSpec& spec, Journal& journal, Wait wait) : RecDriver(spec, journal), m_wait(wait) {}
    // Joins here too, because destroying a std::thread that is still joinable terminates the
    // program.
    ~WaitingDriver() override { join(); }
    void start(int rate, int receivers) override
    {
        // The base start runs first, so any waiting comes after the recorded start.
        RecDriver::start(rate, receivers);
        if (m_wait == Wait::Thread) {
            m_running = true;
            // The thread sleeps in short steps until m_running is cleared, so a join in stop
            // returns within about one step.
            m_thread = std::thread([this] {
                while (m_running)
                    std::this_thread::sleep_for(std::chrono::microseconds(4167));
            });
            return;
        }
        pause(20);
    }
    void stop() override
    {
        // In Thread mode the thread is joined before RecDriver::stop; in the other modes the 5 ms
        // wait comes first.
        if (m_wait == Wait::Thread)
            join();
        else
            pause(5);
        RecDriver::stop();
    }

private:
    // Blocking mode sleeps the calling worker thread, so nothing else on that thread runs
    // meanwhile. The other mode spins a nested QEventLoop that a single-shot timer quits, so the
    // thread's other events can still be delivered during the wait.
    void pause(int ms)
    {
        if (m_wait == Wait::Blocking) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Clears the flag, then joins only if the thread is joinable. A second call, as from the
    // destructor after stop, only clears the flag.
    void join()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    Wait m_wait;
    // Atomic because the loop thread reads it while the worker thread writes it.
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

// Serves its own channel factory as the DSP manager, so make decides what each client's channel
// does.
struct Bridge : FakeBridge {
    DspManagerAbstract* dspManager() override { return &channels; }
    struct Channels : FakeDspManager {
        std::function<DspChannelAbstract*()> make;
        DspChannelAbstract* createDspChannel() override { return make(); }
    } channels;
};

// Builds device A with a plain driver and device B with a WaitingDriver. A first client streams on
// A while a second client starts and stops B repeats times. Each repeat records the largest gap
// between ticks of the first channel, and the median and maximum of those gaps are printed.
void run(Wait wait, const char* name, int repeats)
{
    Journal journal;
    DeviceSpec specA;
    specA.serial = "A";
    DeviceSpec specB;
    specB.serial = "B";
    SdrHardware a(new RecDriver(specA, journal), new RecEngine(journal), "A", 1, SdrHardwareAbstract::Device);
    SdrHardware b(new WaitingDriver(specB, journal, wait), new RecEngine(journal), "B", 1, SdrHardwareAbstract::Device);

    std::mutex lock;
    std::vector<Clock::time_point> ticks;
    Bridge bridge;
    bridge.controlObject.setBindings({&a, &b});
    int made = 0;
    // Only the first channel made records ticks, and those ticks are the ones the hold-up is
    // measured from. The first socket connects and sends its start before the second opens.
    bridge.channels.make = [&]() -> DspChannelAbstract* {
        auto channel = new FakeChannel;
        if (made++ == 0) {
            channel->onProcess = [&](ClientAbstract*) {
                std::lock_guard<std::mutex> guard(lock);
                ticks.push_back(Clock::now());
            };
        }
        return channel;
    };
    ClientStorage storage(bridge, nullptr, 1);
    DescriptorServer listener;
    listener.onDescriptor = [&storage](qintptr descriptor) { storage.addClient(descriptor); };
    listener.listen(QHostAddress::LocalHost);
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1").arg(listener.serverPort()));

    QWebSocket first;
    first.open(url);
    (void)QTest::qWaitFor([&] { return first.state() == QAbstractSocket::ConnectedState; }, 5000);
    first.sendTextMessage(QStringLiteral("start:A,0;"));
    QWebSocket second;
    int answers = 0;
    // Every "state;" text the second client receives counts as one answer; the loop waits for
    // answer i + 1 after each start of B.
    QObject::connect(&second, &QWebSocket::textMessageReceived, [&](const QString& text) {
        if (text == QLatin1String("state;"))
            ++answers;
    });
    second.open(url);
    (void)QTest::qWaitFor([&] { return second.state() == QAbstractSocket::ConnectedState && a.clientCount() == 1; }, 5000);

    std::vector<double> holdUps;
    for (int i = 0; i < repeats; ++i) {
        // Lets the previous stop of B settle before the next measurement.
        QTest::qWait(50);
        {
            std::lock_guard<std::mutex> guard(lock);
            ticks.clear();
        }
        // A tick before the request, so that a hold-up from the very start shows.
        (void)QTest::qWaitFor([&] {
            std::lock_guard<std::mutex> guard(lock);
            return !ticks.empty();
        }, 1000);
        const Clock::time_point sent = Clock::now();
        second.sendTextMessage(QStringLiteral("start:B,0;"));
        (void)QTest::qWaitFor([&] { return answers == i + 1; }, 5000);
        // 20 ms more lets ticks resume after the attach, so the largest gap is closed by a later
        // tick.
        QTest::qWait(20);
        // Stays 0 if fewer than two ticks were recorded; otherwise it becomes the widest interval
        // between consecutive ticks.
        double gap = 0.0;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (size_t t = 1; t < ticks.size(); ++t)
                gap = std::max(gap, std::chrono::duration<double, std::milli>(ticks[t] - ticks[t - 1]).count());
        }
        holdUps.push_back(gap);
        // B is stopped and the loop waits until it has no client, so every repeat attaches from
        // the same starting state.
        second.sendTextMessage(QStringLiteral("stop;"));
        (void)QTest::qWaitFor([&] { return b.clientCount() == 0; }, 5000);
    }
    // After sorting, size/2 is the median; with 20 repeats that is index 10, the upper of the two
    // middle values.
    std::sort(holdUps.begin(), holdUps.end());
    std::printf("%-36s other clients of the worker held up: median %.2f ms, max %.2f ms\n", name,
        holdUps[holdUps.size() / 2], holdUps.back());
    first.close();
    second.close();
    // Gives the event loop time to process both disconnects before storage, the devices and the
    // sockets are destroyed.
    QTest::qWait(50);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 20;
    // Each run builds its own devices, storage and sockets, so the three modes do not share state.
    run(Wait::Thread, "stream thread joined and started:", repeats);
    run(Wait::Blocking, "blocking 5 ms stop, 20 ms start:", repeats);
    run(Wait::EventLoop, "event-loop 5 ms stop, 20 ms start:", repeats);
    return 0;
}
