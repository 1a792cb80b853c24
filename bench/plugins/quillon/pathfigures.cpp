// pathfigures [seconds per rate] [busy threads]
// The whole receive path in real time at each of the nine rates: the fake bridge
// streaming at the rate's pace, the USB reader, the parser and the Sondrel engine, for
// the given time per rate (default 3 s). Busy threads (default none) keep other cores
// of the machine busy meanwhile, as a loaded machine would; they end with the run.
// Prints per rate the bytes lost in the bridge's receive FIFO because no transfer was
// pending, counted from the start word on (target: none at any rate), the chunks the
// reader dropped (ring full), the blocks the engine skipped, the CPU of the reader and
// parser threads (target: reader below 10% of one core at the top rate), and how long
// the stop took (it waits for the cancelled transfers only).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakeftdi.h"
#include "quillondriver.h"
#include "sondrel.h"

namespace {

std::atomic<long> g_dropped{0};
std::atomic<long> g_skipped{0};

void countLines(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (text.contains(QLatin1String("passed bytes from FTDI")))
        ++g_dropped;
    if (text.contains(QLatin1String("Skip")))
        ++g_skipped;
}

// CPU seconds of this process's threads by name.
std::map<std::string, double> threadCpu()
{
    std::map<std::string, double> cpu;
    const long tick = sysconf(_SC_CLK_TCK);
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        QFile stat("/proc/self/task/" + task + "/stat");
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const std::string name = comm.readAll().trimmed().toStdString();
        const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
        if (fields.size() > 12)
            cpu[name] += double(fields[11].toLong() + fields[12].toLong()) / double(tick);
    }
    return cpu;
}

void run(QCoreApplication& app, int milliseconds)
{
    QTimer::singleShot(milliseconds, &app, &QCoreApplication::quit);
    app.exec();
}

// Spins until told to stop, checking the clock now and then.
void busyLoop(const std::atomic<bool>& stop)
{
    volatile unsigned long sink = 0;
    while (!stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 100000; ++i)
            sink = sink + unsigned(i);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int busy = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    qInstallMessageHandler(countLines);
    fakeftdi_reset();
    fakeftdi_add_bridge("KRV02BENCH", "Quillon receiver");

    Sondrel engine;
    engine.setReceivers(1);
    engine.setSpectrumSize(16384);
    QuillonDriver driver(&engine, "KRV02BENCH");
    if (!driver.open()) {
        std::fprintf(stderr, "cannot open the fake bridge\n");
        return 1;
    }
    driver.setFreq(7100000);

    std::atomic<bool> stopBusy{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < busy; ++i)
        loops.emplace_back(busyLoop, std::cref(stopBusy));

    static const double rates[9] = {48000, 96000, 192000, 384000, 768000, 1536000, 1920000, 2560000, 3072000};
    std::printf("Quillon path, %d s per rate, %d busy threads, %u cores\n", seconds, busy,
                std::thread::hardware_concurrency());
    std::printf("  rate id  rate (Hz)  bytes sent  bytes lost (FIFO)  chunks dropped  blocks skipped  "
                "reader CPU %%  parser CPU %%  stop ms\n");
    unsigned long long lostAll = 0;
    long droppedAll = 0;
    for (int id = 0; id <= 8; ++id) {
        engine.setSrcSampleRate(-1, rates[id]);
        // The control word, with the started bit clear, stops the receiver first.
        driver.setSampleRate(QuillonDriver::SampleRate(id));
        FakeFtdiState first {};
        fakeftdi_state("KRV02BENCH", &first);
        g_dropped = 0;
        g_skipped = 0;
        driver.setStart();
        // The CPU of the measured window only, from 200 ms on.
        run(app, 200);
        const std::map<std::string, double> before = threadCpu();
        run(app, seconds * 1000);
        const std::map<std::string, double> after = threadCpu();
        FakeFtdiState last {};
        fakeftdi_state("KRV02BENCH", &last);
        const long dropped = g_dropped.load();
        const long skipped = g_skipped.load();
        QElapsedTimer stopping;
        stopping.start();
        driver.setStop();
        const double stopMs = stopping.nsecsElapsed() / 1e6;

        const auto share = [&](const char* name) {
            const auto a = after.find(name);
            const auto b = before.find(name);
            return a == after.end() ? 0.0
                                    : 100.0 * (a->second - (b == before.end() ? 0.0 : b->second)) / seconds;
        };
        const unsigned long long lost = last.bytesLost - first.bytesLost;
        lostAll += lost;
        droppedAll += dropped;
        std::printf("  %7d  %9.0f  %10llu  %17llu  %14ld  %14ld  %12.2f  %12.2f  %7.1f\n", id, rates[id],
                    last.bytesSent - first.bytesSent, lost, dropped, skipped, share("QuillonDriver"),
                    share("QuillonParser"), stopMs);
    }
    stopBusy = true;
    for (std::thread& t : loops)
        t.join();
    driver.close();
    std::printf("  all rates: %llu bytes lost in the FIFO, %ld chunks dropped\n", lostAll, droppedAll);
    return lostAll == 0 && droppedAll == 0 ? 0 : 2;
}
