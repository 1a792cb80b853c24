// pathfigures [seconds]
// The whole receive path in real time: the fake bridge streaming 16-bit packets at
// 3.072 MHz, the USB reader, the parser and the Sondrel engine, for the given time
// (default 10 s). Prints the chunks the reader dropped (target: none), the blocks the
// engine skipped, the samples that reached the engine and the CPU of the reader and
// parser threads (target: reader below 10% of one core).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fakeftdi.h"
#include "quillondriver.h"
#include "sondrel.h"

namespace {

std::atomic<long> g_dropped{0};
std::atomic<long> g_skipped{0};
QElapsedTimer g_clock;
std::atomic<long> g_firstDrop{-1};
std::atomic<long> g_lastDrop{-1};

void countLines(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (text.contains(QLatin1String("passed bytes from FTDI"))) {
        ++g_dropped;
        long expected = -1;
        g_firstDrop.compare_exchange_strong(expected, long(g_clock.elapsed()));
        g_lastDrop = long(g_clock.elapsed());
    }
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    g_clock.start();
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
    engine.setSrcSampleRate(-1, 3072000);
    driver.setSampleRate(QuillonDriver::Rate3072k);
    driver.setFreq(7100000);
    driver.setStart();
    // Figures of the measured window only: the stream starts before the reader does.
    QTimer::singleShot(200, &app, &QCoreApplication::quit);
    app.exec();
    FakeFtdiState first {};
    fakeftdi_state("KRV02BENCH", &first);
    g_dropped = 0;
    g_skipped = 0;
    const std::map<std::string, double> before = threadCpu();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const std::map<std::string, double> after = threadCpu();
    FakeFtdiState state {};
    fakeftdi_state("KRV02BENCH", &state);
    driver.setStop();
    driver.close();

    const auto share = [&](const char* name) {
        const auto a = after.find(name);
        const auto b = before.find(name);
        return a == after.end() ? 0.0 : 100.0 * (a->second - (b == before.end() ? 0.0 : b->second)) / seconds;
    };
    const double expected = 3072000.0 / 126 * 512 * seconds;
    std::printf("Quillon path, 3.072 MHz 16-bit, %d s\n", seconds);
    const double sent = double(state.bytesSent - first.bytesSent);
    std::printf("  bytes from the bridge   %.0f of %.0f due (%.2f%%)\n", sent, expected, 100.0 * sent / expected);
    std::printf("  backlog at start and end %.0f, %.0f bytes\n", first.backlog, state.backlog);
    std::printf("  bytes lost in the bridge %.0f (not read in time)\n", double(state.bytesLost - first.bytesLost));
    std::printf("  chunks dropped by reader %ld", g_dropped.load());
    if (g_dropped.load())
        std::printf(" (from %ld ms to %ld ms after the start)", g_firstDrop.load(), g_lastDrop.load());
    std::printf("\n");
    std::printf("  blocks skipped by engine %ld\n", g_skipped.load());
    std::printf("  reader CPU  %.2f %% of one core (QuillonDriver thread)\n", share("QuillonDriver"));
    std::printf("  parser CPU  %.2f %% of one core (QuillonParser thread)\n", share("QuillonParser"));
    return g_dropped.load() == 0 ? 0 : 2;
}
