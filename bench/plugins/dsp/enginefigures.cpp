// enginefigures [seconds]
// Figures of the engine in real time, printed rather than asserted:
//   1. CPU of one engine with one receiver at 3.072 MHz, fed by a driver thread in
//      512-sample blocks for the given time (default 60 s), and blocks skipped
//      anywhere on the way (target: below 5% of one core, none skipped);
//   2. the same with one client channel processed every millisecond;
//   3. resident memory of an idle connected client's channel (target: below 1 MiB),
//      of an attached channel and of an engine.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "clientabstract.h"
#include "dspchannel.h"
#include "dspcontrol.h"
#include "sondrel.h"

namespace {

// Counts logged lines containing "Skip". It is reset before each load run and is atomic because
// the handler runs on whichever thread logs.
std::atomic<long> g_skipLines{0};

// Installed as the Qt message handler in main, it replaces normal output, so messages are counted
// and never printed.
void countSkips(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (text.contains(QLatin1String("Skip")))
        ++g_skipLines;
}

// CPU time of the calling thread only, so the driver and worker threads can each measure their own
// cost.
double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// User plus system CPU of all threads in the process; seconds and microseconds are summed
// separately and then combined.
double processCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds of every thread of this process by name, from /proc.
std::map<std::string, double> threadTimes()
{
    // Threads that share a name are added together under that one key.
    std::map<std::string, double> times;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        // A thread can exit between the listing and the open; its file then fails to open and the
        // thread is skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name sits between the first '(' and the last ')' because a thread name may itself
        // contain spaces or parentheses.
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const std::string name = line.mid(open + 1, close - open - 1).toStdString();
        // Splitting after ") " starts at field 3 of the line, so index 11 is field 14 and index 12
        // is field 15. Both are in clock ticks, divided below by ticks per second.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // utime and stime are fields 14 and 15 of the whole line.
        times[name] += (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
    }
    return times;
}

double residentMiB()
{
    // The second value in statm is resident pages. If the file cannot be read, the result stays 0
    // MiB.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Counts the samples handed to setAudio, which shows that the channel produced audio. The other
// callbacks do nothing.
class NullClient : public ClientAbstract
{
public:
    void setSpectrumRx(float*, int) override {}
    void setAudio(Complex*, int count) override { samples += count; }
    void setSmeter(double) override {}
    void writeMessage(const QString&) override {}
    void process() override {}
    std::atomic<long> samples{0};
};

// A tone in noise, a second long, handed out in blocks at the device's pace.
class Driver
{
public:
    Driver(double rate, int block) : m_rate(rate), m_block(block)
    {
        m_signal.resize(size_t(rate));
        unsigned seed = 1;
        for (size_t k = 0; k < m_signal.size(); ++k) {
            const double phase = 2 * M_PI * 10000.0 * double(k) / rate;
            seed = seed * 1664525u + 1013904223u;
            const double n = (double(seed >> 8) / 16777216.0 - 0.5) * 0.02;
            m_signal[k] = {0.1 * std::cos(phase) + n, 0.1 * std::sin(phase) - n};
        }
    }
    // Deadlines are absolute (next += period), so a late wake-up does not push back later blocks.
    // At 3.072 MHz with 512-sample blocks the period is about 166.7 µs, roughly 360000 blocks a
    // minute.
    void run(Sondrel& engine, double seconds)
    {
        const double start = threadCpu();
        const auto period = std::chrono::duration<double>(m_block / m_rate);
        auto next = std::chrono::steady_clock::now();
        const auto end = next + std::chrono::duration<double>(seconds);
        size_t at = 0;
        while (next < end) {
            // The second of signal holds a whole number of blocks in both uses (3072000 / 512 =
            // 6000, 192000 / 200 = 960), so the wrap never skips samples.
            if (at + size_t(m_block) > m_signal.size())
                at = 0;
            // A block callbackRx refuses is still counted as sent and is not retried.
            if (!engine.callbackRx(m_signal.data() + at, nullptr, m_block, 0))
                ++refused;
            ++sent;
            at += size_t(m_block);
            // The double period is truncated to the clock's tick, so over a long run the feed can
            // run very slightly faster than the rate.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
        }
        // Covers only this thread, including all the work done inside callbackRx.
        cpu = threadCpu() - start;
    }

    long sent = 0;
    long refused = 0;
    double cpu = 0;

private:
    double m_rate;
    int m_block;
    std::vector<Complex> m_signal;
};

// The worker thread ticks every millisecond even without a channel, so its own cost is measured
// and subtracted in both runs alike.
void engineLoad(double seconds, bool withChannel)
{
    const double rate = 3072000;
    Sondrel engine;
    engine.setReceivers(1);
    engine.setTransmitters(1);
    engine.setSpectrumSize(16384);
    engine.setSrcSampleRate(-1, rate);
    NullClient client;
    DspChannel channel;
    channel.setModulation(DspChannelAbstract::USB);
    channel.setFilter(300, 2700);
    engine.open();
    if (withChannel) {
        engine.addChannel(&channel, 0);
        channel.open(&client);
    }

    std::atomic<bool> running{true};
    double workerCpu = 0;
    std::thread worker([&] {
        const double start = threadCpu();
        auto next = std::chrono::steady_clock::now();
        while (running) {
            if (withChannel)
                channel.process();
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
        workerCpu = threadCpu() - start;
    });

    // Reset here so each run reports only the skips logged during its own feed.
    g_skipLines = 0;
    Driver driver(rate, 512);
    const double before = processCpu();
    const double mainBefore = threadCpu();
    // Snapshots are taken around the feed alone. A thread missing from the first snapshot is
    // counted from zero below.
    const std::map<std::string, double> threadsBefore = threadTimes();
    std::thread feeder([&] { driver.run(engine, seconds); });
    feeder.join();
    std::map<std::string, double> threadsAfter = threadTimes();
    running = false;
    worker.join();
    const double total = processCpu() - before;
    const double mainCpu = threadCpu() - mainBefore;
    engine.close();

    // What is left after removing the driver, worker and main threads is charged to the engine,
    // including any thread not named below.
    const double engineShare = (total - driver.cpu - workerCpu - mainCpu) / seconds;
    std::printf("engine, one receiver at 3.072 MHz, 512-sample blocks, %.0f s%s:\n", seconds,
        withChannel ? ", one client channel (USB) every 1 ms" : "");
    std::printf("  engine, receiver and spectrum threads: %.2f%% of one core\n", 100 * engineShare);
    // operator[] on threadsAfter yields 0 for a name that never appeared.
    for (const char* name : {"Sondrel", "DspReceiver", "DspSpectrum"}) {
        const auto before = threadsBefore.find(name);
        std::printf("    %-12s %.2f%%\n", name,
            100 * (threadsAfter[name] - (before == threadsBefore.end() ? 0.0 : before->second)) / seconds);
    }
    std::printf("  driver thread incl. callbackRx:        %.2f%% of one core\n", 100 * driver.cpu / seconds);
    if (withChannel)
        std::printf("  client channel (worker thread):        %.2f%% of one core, %ld audio samples\n",
            100 * workerCpu / seconds, client.samples.load());
    std::printf("  blocks sent %ld, refused by callbackRx %ld, skip lines %ld\n", driver.sent, driver.refused,
        g_skipLines.load());
}

// The figures build on one another in order: warm-up, idle channels, engine, then one attached
// channel per rate.
void memory()
{
    std::printf("resident memory:\n");
    // Large blocks always straight from the system and back, so that what is freed
    // between the steps does not hide in the heap and what is made shows up.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    DspControl control;
    // FFT plans are made once per process and size: make them first, so that the
    // figures below are what each further object costs.
    for (double rate : {192000.0, 3072000.0}) {
        Sondrel warm;
        warm.setReceivers(1);
        warm.setTransmitters(1);
        warm.setSpectrumSize(16384);
        DspChannel c;
        c.setSrcSampleRate(rate);
        NullClient client;
        c.open(&client);
        std::vector<Complex> block(size_t(rate / 1000));
        for (int i = 0; i < 20; ++i) {
            c.srcBuffer()->write(block.data(), unsigned(block.size()));
            c.process();
        }
    }
    // Returns freed heap memory to the system so the baseline below does not include the warm-up.
    malloc_trim(0);

    // Spreading the growth over 200 channels makes page rounding negligible in the per-channel
    // figure.
    const int idleCount = 200;
    std::vector<std::unique_ptr<DspChannelAbstract>> idle;
    double base = residentMiB();
    for (int i = 0; i < idleCount; ++i) {
        idle.emplace_back(control.createChannel());
        idle.back()->setModulation(DspChannelAbstract::USB);
        idle.back()->setFilter(300, 2700);
    }
    std::printf("  idle client channel (created, not attached): %.1f KiB each\n",
        (residentMiB() - base) * 1024.0 / idleCount);
    idle.clear();
    malloc_trim(0);

    // The test signals are the harness's, not the engine's.
    Driver slow(192000, 200), fast(3072000, 512);
    // The drivers are built before this baseline, so their one-second buffers do not count toward
    // the engine.
    base = residentMiB();
    SondrelAbstract* engine = control.create();
    const double created = residentMiB();
    engine->setReceivers(1);
    engine->setTransmitters(1);
    engine->setSpectrumSize(16384);
    const double configured = residentMiB();
    engine->setSrcSampleRate(-1, 192000);
    engine->open();
    Sondrel& sondrel = *static_cast<Sondrel*>(engine);
    slow.run(sondrel, 2.0);
    const double streaming = residentMiB();
    std::printf("  engine created: %.1f MiB; with one receiver, transmitter and spectrum: %.1f MiB;"
                " open and streaming 192 kHz: %.1f MiB\n",
        created - base, configured - base, streaming - base);

    // Each rate reopens the engine first and takes the baseline after open, so the printed figure
    // covers the channel and its traffic. The 3.072 MHz case uses the 512-sample driver; 192 kHz
    // uses the 200-sample one.
    for (double rate : {192000.0, 3072000.0}) {
        engine->close();
        engine->setSrcSampleRate(-1, rate);
        engine->open();
        base = residentMiB();
        NullClient client;
        auto channel = std::unique_ptr<DspChannelAbstract>(control.createChannel());
        channel->setModulation(DspChannelAbstract::USB);
        engine->addChannel(channel.get(), 0);
        channel->open(&client);

        std::atomic<bool> running{true};
        std::thread worker([&] {
            while (running) {
                channel->process();
                // sleep_for is relative, so these ticks drift later than 1 ms. Only memory is
                // measured here, not pace.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        (rate > 200000 ? fast : slow).run(sondrel, 2.0);
        running = false;
        worker.join();
        std::printf("  attached channel, streaming %.0f Hz: %.1f MiB\n", rate, residentMiB() - base);
        engine->removeChannel(channel.get());
        channel.reset();
        // Trimmed so that the next rate's baseline starts without this channel's freed memory.
        malloc_trim(0);
    }
    engine->close();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(countSkips);
    // A missing argument means 60 s. The second load run, with a channel, is capped at 10 s.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    memory();
    engineLoad(seconds, false);
    engineLoad(std::min(seconds, 10.0), true);
    return 0;
}
