// Command link figures: the round trip of a waited command and the CPU an open, idle
// link costs. The device is a small answering thread in the test LAN's radio
// namespace (run through trxlan.sh: the binary re-runs itself there).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QtEndian>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "crc32.h"
#include "device.h"
#include "qwait.h"

namespace {

using P = ModelProfile::Protocol;
constexpr bool revisionA = P::revision == Revision::A;

// Answers every request with success; the calibration request with a valid block.
class Responder
{
public:
    // Spins until the thread has bound its socket, so a Device opened afterwards finds the
    // responder listening.
    Responder()
    {
        m_thread = std::thread([this] { run(); });
        while (!m_ready)
            std::this_thread::yield();
    }
    ~Responder()
    {
        // recvfrom times out after 100 ms, so the loop sees m_stop within about that time.
        m_stop = true;
        m_thread.join();
    }

private:
    void run()
    {
        // setns moves only this thread, so the benchmark's Device stays in the process's own
        // namespace. Without the namespace the benchmark cannot run, hence abort.
        const int ns = ::open(std::getenv("VALKOR_RADIO_NS"), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
            std::abort();
        ::close(ns);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(ModelProfile::controlPort);
        ::inet_pton(AF_INET, "10.77.0.2", &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            std::abort();
        timeval tv {0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_ready = true;
        char buffer[2048];
        while (!m_stop) {
            sockaddr_in peer {};
            socklen_t len = sizeof peer;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            // Timeouts return -1 and are skipped here, as are requests shorter than 18 bytes.
            if (n < 18)
                continue;
            // The answer echoes the request's first 18 bytes, with the success status written
            // little-endian at offset 10.
            QByteArray answer(buffer, 18);
            qToLittleEndian<quint32>(P::successStatus, answer.data() + 10);
            // The command code is little-endian at offset 2. For the calibration read, a zeroed
            // block follows, preceded by its CRC32.
            if (qFromLittleEndian<quint16>(buffer + 2) == P::readRootCalibrations) {
                QByteArray block(P::calibrationBlockSize, '\0');
                QByteArray crc(4, '\0');
                qToLittleEndian<quint32>(Crc32::compute(block.constData(), block.size()), crc.data());
                answer += crc + block;
            }
            ::sendto(fd, answer.constData(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
        }
        ::close(fd);
    }

    std::thread m_thread;
    std::atomic<bool> m_ready {false};
    std::atomic<bool> m_stop {false};
};

// CPU time of the link thread (named after its class), nanoseconds; -1 when not found.
double linkThreadSeconds()
{
    // Returns seconds, not nanoseconds: the first schedstat field is nanoseconds on CPU, scaled by
    // 1e-9. Only the first thread whose comm is "Device" counts.
    const QDir tasks("/proc/self/task");
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "Device")
            continue;
        QFile stat(tasks.filePath(tid + "/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            return stat.readAll().split(' ').value(0).toDouble() * 1e-9;
    }
    return -1;
}

double cpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // User plus system time of every thread in the process, in seconds.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void BM_WaitedRoundTrip(benchmark::State& state)
{
    // Constructed before the Device and destroyed after it, so the responder listens for the
    // link's whole life.
    Responder responder;
    Device device;
    if (device.open(QHostAddress("10.77.0.2"), ModelProfile::controlPort) != Ok) {
        state.SkipWithError("link did not open");
        return;
    }
    for (auto _ : state) {
        // Each iteration is one waited command. A failure marks the run skipped, but the loop
        // continues.
        if (device.setLpf(true, true) != Ok)
            state.SkipWithError("no answer");
    }
    state.SetLabel(revisionA ? "revision A" : "revision B");
}
// Real time is measured because the waiting thread mostly sleeps.
BENCHMARK(BM_WaitedRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// CPU of the link thread, and of the whole process, while an open link has nothing to
// do, in percent of one core.
void BM_IdleLinkCpu(benchmark::State& state)
{
    Responder responder;
    Device device;
    if (device.open(QHostAddress("10.77.0.2"), ModelProfile::controlPort) != Ok) {
        state.SkipWithError("link did not open");
        return;
    }
    double process = 0;
    double link = 0;
    // Iterations(1) makes this exactly one 2 s window.
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        const double link0 = linkThreadSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // CPU seconds over 2 s of wall time, as a percentage of one core: 0.01 s gives 0.5.
        process = 100.0 * (cpuSeconds() - cpu0) / 2.0;
        // If no "Device" thread is found, both readings are -1 and the result is 0.
        link = 100.0 * (linkThreadSeconds() - link0) / 2.0;
    }
    state.counters["process_cpu_percent"] = process;
    state.counters["link_thread_cpu_percent"] = link;
}
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Outside the namespace, the process replaces itself with the VALKOR_TRXLAN program, passing
    // its own executable path and arguments. execv returns only on failure, giving exit code 1.
    if (!std::getenv("VALKOR_RADIO_NS")) {
        std::vector<char*> args {const_cast<char*>(VALKOR_TRXLAN)};
        // readlink writes no terminator; the zeroed buffer and the size minus one leave one in
        // place.
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return 1;
        args.push_back(self);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(VALKOR_TRXLAN, args.data());
        return 1;
    }
    QCoreApplication app(argc, argv);
    // Removes the benchmark library's own flags from argc and argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
