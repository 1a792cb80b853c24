// Soak of the FerrowDDC link against the simulated receiver on loopback: the
// highest rate with both receivers for a while (60 s unless given), then the
// figures: blocks at the engine against packets the receiver sent, acknowledgements
// missing, repeats, realignments, and the CPU time of the link thread.
// Run inside a private network namespace:
//   unshare --net sh -c 'ip link set lo up && build/bench/bench_ferrow_soak [seconds]'
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "countingengine.h"
#include "ferrowdevice.h"
#include "ferrowdriver.h"

namespace {

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// User plus system time of one thread of this process, in seconds.
double threadCpu(int tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

QJsonObject simStats(QProcess& sim)
{
    sim.write("stats\n");
    sim.waitForBytesWritten(5000);
    // The answer is one JSON line; it may come in pieces, and the simulator may have
    // said something else first.
    for (int i = 0; i < 100; ++i) {
        while (sim.canReadLine()) {
            const QJsonObject answer = QJsonDocument::fromJson(sim.readLine()).object();
            if (answer.contains(QStringLiteral("sent")))
                return answer;
        }
        sim.waitForReadyRead(100);
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const quint16 port = freePort();

    QProcess sim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(VALKOR_SIM_DIR));
    sim.setProcessEnvironment(env);
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString knobs = QStringLiteral(R"({"address": "127.0.0.2", "port": %1, "repeat_ms": 40})").arg(port);
    sim.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("valkorsim.ferrow"), knobs});
    if (!sim.waitForReadyRead(10000) || sim.readLine().trimmed() != "ready") {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }

    CountingEngine engine;
    FerrowDriver driver(&engine);
    if (!driver.open(QHostAddress(QStringLiteral("127.0.0.2")), port)) {
        std::fprintf(stderr, "cannot open the link\n");
        return 1;
    }
    if (!driver.Start(3, 2))
        std::fprintf(stderr, "the Start request was not answered\n");
    QElapsedTimer wall;
    wall.start();
    QThread::sleep(1);
    const int tid = engine.callerTid;
    const double cpu0 = tid ? threadCpu(tid) : 0;
    const qint64 t0 = wall.elapsed();
    QThread::sleep(static_cast<unsigned long>(seconds));
    const double cpu = tid ? threadCpu(tid) - cpu0 : 0;
    const double span = (wall.elapsed() - t0) / 1000.0;
    driver.Stop();
    QThread::msleep(300); // late acknowledgements and repeats settle
    const QJsonObject stats = simStats(sim);
    const FerrowDevice::Counters counters = driver.device()->counters();
    driver.close();
    sim.closeWriteChannel();
    sim.terminate();
    sim.waitForFinished(5000);
    if (stats.isEmpty()) {
        std::fprintf(stderr, "the simulator gave no figures\n");
        return 1;
    }

    const long long blocks = engine.blocks[0] + engine.blocks[1];
    const long long sent = stats.value("sent").toVariant().toLongLong();
    std::printf("FerrowDDC soak: %d s at 312500 Hz, two receivers\n", seconds);
    std::printf("  packets sent by the receiver   %lld (%.0f per second)\n", sent, sent / (span + 1.3));
    std::printf("  blocks at the engine           %lld (receiver 0: %lld, receiver 1: %lld)\n", blocks,
                engine.blocks[0].load(), engine.blocks[1].load());
    std::printf("  blocks skipped                 %lld\n", sent - blocks);
    std::printf("  acknowledgements missing       %d (late: %d, repeats: %d)\n", stats.value("missing_acks").toInt(),
                stats.value("late_acks").toInt(), stats.value("repeated").toInt());
    std::printf("  link: repeats %llu, unexpected %llu, realigned %llu, bad size %llu\n",
                static_cast<unsigned long long>(counters.repeated),
                static_cast<unsigned long long>(counters.unexpected),
                static_cast<unsigned long long>(counters.realigned),
                static_cast<unsigned long long>(counters.badSize));
    std::printf("  simulator behind at most       %.1f ms\n", stats.value("behind_ms").toDouble());
    std::printf("  link thread CPU                %.2f s in %.1f s (%.1f %% of one core)\n", cpu, span,
                span > 0 ? 100.0 * cpu / span : 0.0);
    return sent == blocks && stats.value("missing_acks").toInt() == 0 ? 0 : 2;
}
