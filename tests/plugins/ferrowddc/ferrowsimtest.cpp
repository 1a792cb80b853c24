/*
 * Drives the Ferrow driver against the Python simulator, which runs as a child process, and
 * compares what the fake engine received and the driver's counters with the simulator's own
 * tallies. Each test starts the simulator with its knobs passed as one JSON argument. It waits for
 * the simulator's ready line, opens the driver on the simulator's address and port, streams, and
 * then asks for statistics by writing a command to the simulator's stdin. TearDown closes the
 * driver before it stops the simulator.
 */
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include "fakeengine.h"
#include "ferrowdevice.h"
#include "ferrowdriver.h"
#include "udppeer.h"

// The command layer and link against the simulated receiver (tests/sim) with its
// fault knobs, both receivers at the lowest rate: the socket's buffer then holds
// seconds of stream, so a busy machine cannot make packets go missing.
namespace {

class FerrowSimTest : public ::testing::Test
{
protected:
    std::uint16_t port = UdpPeer::freePort();
    QProcess sim;
    FakeEngine engine;
    // Declared after engine, so engine is built before the driver takes its address, and the
    // driver is destroyed before engine.
    FerrowDriver driver{&engine};

    void startSim(const QString& knobs)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(VALKOR_SIM_DIR));
        sim.setProcessEnvironment(env);
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString all = QStringLiteral(R"({"address": "127.0.0.2", "port": %1, "foreign_address": "127.0.0.3", %2})")
                                .arg(port)
                                .arg(knobs);
        sim.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("valkorsim.ferrow"), all});
        // The driver is opened only after the simulator has printed ready, so no request goes out
        // before the simulator says it is listening.
        ASSERT_TRUE(sim.waitForReadyRead(30000));
        ASSERT_EQ(sim.readLine().trimmed(), "ready");
        ASSERT_TRUE(driver.open(QHostAddress(QStringLiteral("127.0.0.2")), port));
    }

    void TearDown() override
    {
        driver.close();
        sim.closeWriteChannel();
        sim.terminate();
        sim.waitForFinished(5000);
    }

    QJsonObject stats()
    {
        sim.write("stats\n");
        sim.waitForBytesWritten(5000);
        // The answer is one JSON line; it may come in pieces, and the simulator may
        // have said something else first.
        for (int i = 0; i < 100; ++i) {
            // Each of up to 100 rounds reads every complete line, then waits at most 100 ms for
            // more output.
            while (sim.canReadLine()) {
                const QJsonObject answer = QJsonDocument::fromJson(sim.readLine()).object();
                if (answer.contains("sent"))
                    return answer;
            }
            sim.waitForReadyRead(100);
        }
        // Reached after about ten seconds without a stats line; every field read from this empty
        // object then gives 0.
        return {};
    }

    void stream(int ms)
    {
        ASSERT_TRUE(driver.Start(0, 2));
        QThread::msleep(static_cast<unsigned long>(ms));
        ASSERT_TRUE(driver.Stop());
        // The pause after Stop lets datagrams already in flight reach the engine before the caller
        // counts blocks.
        QThread::msleep(200);
    }
};

} // namespace

TEST_F(FerrowSimTest, StrayDatagramsAreDroppedAndEveryPacketArrivesOnce)
{
    startSim(QStringLiteral(R"("duplicate": 0.05, "short": 0.05, "oversize": 0.05, "foreign": 50, "repeat_ms": 3000)"));
    stream(1500);
    const QJsonObject s = stats();
    const auto blocks = engine.blocks();
    const auto counters = driver.device()->counters();
    EXPECT_GT(s["duplicated"].toInt(), 0);
    EXPECT_GT(s["short"].toInt(), 0);
    EXPECT_GT(s["oversize"].toInt(), 0);
    // Equality needs each sent packet to become exactly one block: stray, short and oversize
    // datagrams add none, and duplicates add none.
    EXPECT_EQ(blocks.size(), s["sent"].toInt()) << "every packet once, duplicates answered from the history; "
                                                << QJsonDocument(s).toJson(QJsonDocument::Compact).toStdString()
                                                << " late " << counters.late << " unexpected " << counters.unexpected;
    // Every short or oversize datagram the simulator injected must be counted as bad size, and
    // nothing else.
    EXPECT_EQ(counters.badSize, static_cast<quint64>(s["short"].toInt() + s["oversize"].toInt()));
    EXPECT_EQ(counters.realigned, 0u);
    EXPECT_EQ(s["missing_acks"].toInt(), 0);
    int perReceiver[2] = {0, 0};
    for (const auto& b : blocks)
        ++perReceiver[b.receiver & 1];
    EXPECT_LE(std::abs(perReceiver[0] - perReceiver[1]), 1);
}

TEST_F(FerrowSimTest, ABurstOfLossIsFollowedByRealignment)
{
    startSim(QStringLiteral(R"("repeat_ms": 400, "repeats": 1)"));
    ASSERT_TRUE(driver.Start(0, 2));
    QThread::msleep(300);
    // Requests a burst of 60 from the simulator in the middle of the stream; the 600 ms that
    // follow exceed its repeat_ms of 400.
    sim.write("burst 60\n");
    ASSERT_TRUE(sim.waitForBytesWritten(2000));
    QThread::msleep(600);
    const int before = engine.blocks().size();
    QThread::msleep(400);
    // More than 60 new blocks within 400 ms show that the stream goes on after the burst.
    EXPECT_GT(engine.blocks().size(), before + 60) << "the stream goes on after the burst";
    ASSERT_TRUE(driver.Stop());
    const auto c = driver.device()->counters();
    // Read only for the failure message; the check is that the burst led to exactly one
    // realignment.
    const QJsonObject st = stats();
    EXPECT_EQ(c.realigned, 1u) << c.processed << " u" << c.unexpected << " l" << c.late << " r" << c.repeated
                               << " " << QJsonDocument(st).toJson(QJsonDocument::Compact).toStdString();
}
