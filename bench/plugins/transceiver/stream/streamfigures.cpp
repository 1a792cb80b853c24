// Figures of the transceiver stream thread at the model's highest rate with two
// receivers and transmit on, against the device simulator in a test LAN:
//
//   tests/plugins/transceiver/trxlan.sh build/bench/bench_trxstream_pimbrel [seconds] [--ordinary] [--tap] [--echo]
//
// Prints the stream thread's CPU share of one core and its wake-ups, the answer latency
// seen by the device (p50, p99, max; at the device's socket and once the simulator has
// read the answer), and the packets lost, repeated or realigned.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTest>

#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sched.h>

#include <unistd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "modelprofile.h"
#include "nullengine.h"
#include "radiohost.h"
#include "status.h"
#include "stream.h"
#include "wiretap.h"

namespace {
// An engine that takes every block and answers transmit requests with a tone.
class BenchEngine : public NullEngine
{
public:
    bool callbackRx(Complex* in, Complex*, int count, int) override
    {
        m_sink += in[count - 1].re;
        return true;
    }
    bool callbackTx(Complex*, Complex* out, int count, int) override
    {
        for (int i = 0; i < count; ++i, ++m_phase)
            out[i] = {0.5 * ((m_phase & 64) ? 1 : -1), 0.0};
        return true;
    }

private:
    volatile double m_sink = 0;
    unsigned m_phase = 0;
};

// --echo: in place of the driver, the least a thread can do for the device: every
// datagram straight back to its sender, read and written as the stream thread does
// (one call each way per turn, waiting up to 10 ms for the first datagram). Its CPU is
// the floor that the machine's network stack sets for this traffic.
class BareEcho
{
public:
    ~BareEcho() { stop(); }

    bool start(quint16 port, bool realtimeWanted)
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        const timeval wait{0, 10000};
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
            return false;
        const int room = 4988928;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        m_running = true;
        m_thread = std::thread([this, realtimeWanted] {
            ::pthread_setname_np(::pthread_self(), "trxstream");
            sched_param param{};
            param.sched_priority = 10;
            m_realtime = realtimeWanted && ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
            run();
        });
        return true;
    }

    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    bool isRealtime() const { return m_realtime; }

private:
    static constexpr int Turn = 40;

    void run()
    {
        std::vector<std::array<char, 2048>> buffers(Turn);
        std::vector<sockaddr_in> sources(Turn);
        std::vector<iovec> iov(Turn);
        std::vector<mmsghdr> messages(Turn);
        while (m_running) {
            for (int i = 0; i < Turn; ++i) {
                iov[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &sources[i];
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int received = ::recvmmsg(m_socket, messages.data(), Turn, MSG_WAITFORONE, nullptr);
            if (received <= 0)
                continue;
            for (int i = 0; i < received; ++i)
                iov[i].iov_len = messages[i].msg_len;
            ::sendmmsg(m_socket, messages.data(), unsigned(received), MSG_DONTWAIT);
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_realtime{false};
    int m_socket = -1;
};

// What the kernel counts for one thread of this process: CPU time in ticks (user and
// system) and the times it went to sleep of its own accord (its wake-ups).
struct ThreadUse {
    long user = -1;
    long system = -1;
    long wakeups = -1;
};

QString taskDir(const QByteArray& name)
{
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return "/proc/self/task/" + task;
    }
    return {};
}

ThreadUse threadUse(const QByteArray& name)
{
    ThreadUse use;
    const QString dir = taskDir(name);
    QFile stat(dir + "/stat");
    if (dir.isEmpty() || !stat.open(QIODevice::ReadOnly))
        return use;
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    use.user = fields.value(11).toLong();
    use.system = fields.value(12).toLong();
    QFile status(dir + "/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:"))
            use.wakeups = line.mid(line.indexOf(':') + 1).trimmed().toLong();
    }
    return use;
}

// The machine's one-minute load average: the figures depend on what else runs.
QByteArray loadAverage()
{
    QFile file("/proc/loadavg");
    file.open(QIODevice::ReadOnly);
    return file.readAll().split(' ').value(0);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!RadioHost::available()) {
        std::fprintf(stderr, "run through tests/plugins/transceiver/trxlan.sh\n");
        return 2;
    }
    const QStringList arguments = app.arguments().mid(1);
    // --ordinary: the stream thread is not asked to run real-time (it is by default, and
    // gets it when the process may), to tell the machine's scheduling delays from the
    // driver's own time.
    const bool ordinary = arguments.contains("--ordinary");
    // --tap: also time each packet from its arrival to its answer at the driver's end
    // of the link (costs the driver's sends a copy each: CPU figures are higher then).
    const bool tap = arguments.contains("--tap");
    const bool echo = arguments.contains("--echo");
    const QStringList numbers = arguments.filter(QRegularExpression("^[0-9]+$"));
    const int seconds = numbers.isEmpty() ? 60 : std::max(1, numbers.first().toInt());
    const int rateId = 3;
    const double rate = ModelProfile::sampleRates[rateId];
    const quint16 port = RadioHost::freePort();

    StreamSimulator sim;
    const bool revisionA = ModelProfile::Protocol::revision == Revision::A;
    if (!sim.start({"--revision", revisionA ? "A" : "B", "--rate-id", QString::number(rateId), "--receivers", "2",
                    "--bind", RadioHost::DeviceAddress, "--driver", RadioHost::DriverAddress, "--port",
                    QString::number(port)})) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    BenchEngine engine;
    Stream stream(&engine);
    stream.setObjectName("trxstream");
    stream.setRealtimeWanted(!ordinary);
    BareEcho bareEcho;
    if (echo ? !bareEcho.start(port, !ordinary) : stream.open(QHostAddress(RadioHost::DeviceAddress), port) != Ok) {
        std::fprintf(stderr, "stream did not open\n");
        return 1;
    }
    WireTap wireTap;
    if (tap && !wireTap.start(RadioHost::DriverInterface, RadioHost::DeviceInterface, qgetenv("VALKOR_RADIO_NS"), port))
        std::fprintf(stderr, "no wire tap: %s\n", std::strerror(errno));
    sim.command({{"cmd", "start"}});
    sim.command({{"cmd", "tx"}, {"on", true}});
    QTest::qWait(1000); // settle
    const QByteArray load0 = loadAverage();
    const ThreadUse use0 = threadUse("trxstream");
    const Stream::Counters c0 = stream.counters();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const ThreadUse use1 = threadUse("trxstream");
    const QByteArray load1 = loadAverage();
    const double elapsed = wall.elapsed() / 1000.0;
    const Stream::Counters c1 = stream.counters();
    sim.command({{"cmd", "silence"}, {"on", true}});
    QTest::qWait(500);
    const QJsonObject s = sim.stats();
    stream.close();
    bareEcho.stop();
    const WireTap::Figures turnaround = wireTap.stop();

    const double tick = 100.0 / sysconf(_SC_CLK_TCK) / elapsed;
    const double user = (use1.user - use0.user) * tick;
    const double system = (use1.system - use0.system) * tick;
    const bool realtime = echo ? bareEcho.isRealtime() : stream.isRealtime();
    std::printf("%s, %.1f kHz, 2 receivers, transmit on, %.0f s%s%s; load average %s before, %s after\n",
                ModelProfile::model, rate / 1000, elapsed, echo ? ", bare echo in place of the driver" : "",
                realtime ? ", stream thread real-time" : ", stream thread ordinary",
                load0.constData(), load1.constData());
    std::printf("  packets: %llu receive, %llu transmit (%.0f per second)\n",
                static_cast<unsigned long long>(c1.receivePackets - c0.receivePackets),
                static_cast<unsigned long long>(c1.transmitRequests - c0.transmitRequests),
                (c1.receivePackets - c0.receivePackets + c1.transmitRequests - c0.transmitRequests) / elapsed);
    std::printf("  stream thread CPU: %.2f %% of one core (target below 5 %%): user %.2f %%, system %.2f %%\n",
                user + system, user, system);
    std::printf("  stream thread wake-ups: %.0f per second\n", (use1.wakeups - use0.wakeups) / elapsed);
    std::printf("  answer latency at the device's socket: p50 %.0f us, p99 %.0f us (target below 1000 us), max %.0f us\n",
                s.value("latency_p50_us").toDouble(), s.value("latency_p99_us").toDouble(),
                s.value("latency_max_us").toDouble());
    std::printf("  the same once the simulator has read it: p50 %.0f us, p99 %.0f us, max %.0f us\n",
                s.value("reader_latency_p50_us").toDouble(), s.value("reader_latency_p99_us").toDouble(),
                s.value("reader_latency_max_us").toDouble());
    if (tap)
        std::printf("  the driver's share, packet at its end of the link to answer at the device's: p50 %.0f us, p99 %.0f us, "
                    "max %.0f us (%llu answers)\n",
                    turnaround.p50Us, turnaround.p99Us, turnaround.maxUs,
                    static_cast<unsigned long long>(turnaround.answered));
    std::printf("  unanswered: %d receive, %d transmit; outstanding %d/%d; extra answers %d/%d\n",
                s.value("rx_unanswered").toInt(), s.value("tx_unanswered").toInt(), s.value("rx_outstanding").toInt(),
                s.value("tx_outstanding").toInt(), s.value("rx_extra").toInt(), s.value("tx_extra").toInt());
    std::printf("  driver: %llu unmatched, %llu repeated, %llu realigned, %llu dropped (target none)\n",
                static_cast<unsigned long long>(c1.unmatched), static_cast<unsigned long long>(c1.repeats),
                static_cast<unsigned long long>(c1.realignments),
                static_cast<unsigned long long>(c1.foreign + c1.wrongSize));
    std::printf("  simulator sent %d receive and %d transmit packets in all\n", s.value("rx_sent").toInt(),
                s.value("tx_sent").toInt());
    return 0;
}
