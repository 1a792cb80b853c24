// Figures of the transceiver stream thread at the model's highest rate with two
// receivers and transmit on, against the device simulator in a test LAN:
//
//   tests/plugins/transceiver/trxlan.sh build/bench/bench_trxstream_pimbrel [seconds]
//
// Prints the stream thread's CPU share of one core, the answer latency seen by the
// device (p50, p99, max), and the packets lost, repeated or realigned.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTest>

#include <cstdio>

#include <unistd.h>

#include "modelprofile.h"
#include "nullengine.h"
#include "radiohost.h"
#include "status.h"
#include "stream.h"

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

// CPU time (user + system) of this process's thread with the given name, in ticks.
long threadTicks(const QByteArray& name)
{
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile stat("/proc/self/task/" + task + "/stat");
        stat.open(QIODevice::ReadOnly);
        const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
        return fields.value(11).toLong() + fields.value(12).toLong(); // utime, stime
    }
    return -1;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!RadioHost::available()) {
        std::fprintf(stderr, "run through tests/plugins/transceiver/trxlan.sh\n");
        return 2;
    }
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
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
    if (stream.open(QHostAddress(RadioHost::DeviceAddress), port) != Ok) {
        std::fprintf(stderr, "stream did not open\n");
        return 1;
    }
    sim.command({{"cmd", "start"}});
    sim.command({{"cmd", "tx"}, {"on", true}});
    QTest::qWait(1000); // settle
    const long ticks0 = threadTicks("trxstream");
    const Stream::Counters c0 = stream.counters();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const long ticks1 = threadTicks("trxstream");
    const double elapsed = wall.elapsed() / 1000.0;
    const Stream::Counters c1 = stream.counters();
    sim.command({{"cmd", "silence"}, {"on", true}});
    QTest::qWait(500);
    const QJsonObject s = sim.stats();
    stream.close();

    const double cpu = 100.0 * (ticks1 - ticks0) / sysconf(_SC_CLK_TCK) / elapsed;
    std::printf("%s, %.1f kHz, 2 receivers, transmit on, %.0f s\n", ModelProfile::model, rate / 1000, elapsed);
    std::printf("  packets: %llu receive, %llu transmit (%.0f per second)\n",
                static_cast<unsigned long long>(c1.receivePackets - c0.receivePackets),
                static_cast<unsigned long long>(c1.transmitRequests - c0.transmitRequests),
                (c1.receivePackets - c0.receivePackets + c1.transmitRequests - c0.transmitRequests) / elapsed);
    std::printf("  stream thread CPU: %.2f %% of one core (target below 5 %%)\n", cpu);
    std::printf("  answer latency at the device: p50 %.0f us, p99 %.0f us (target below 1000 us), max %.0f us\n",
                s.value("latency_p50_us").toDouble(), s.value("latency_p99_us").toDouble(),
                s.value("latency_max_us").toDouble());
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
