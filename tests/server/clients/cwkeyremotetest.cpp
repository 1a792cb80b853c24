#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVector>
#include <algorithm>
#include <vector>
#include <thread>

#include "cwkeyremote.h"
#include "logcapture.h"
#include "qtprinters.h"

namespace {

QString msg(int delay, int line, int state, int reset = 0)
{
    return QStringLiteral("rm_cw=%1_%2_%3_%4").arg(delay).arg(line).arg(state).arg(reset);
}

// Records every signal in order, and when each change was played.
class KeyerFixture : public ::testing::Test
{
protected:
    KeyerFixture()
    {
        clock.start();
        QObject::connect(&keyer, &CwKeyRemote::lineChanged, [this](int line, bool state) {
            playedAtMs << clock.nsecsElapsed() / 1e6;
            events << QStringLiteral("line(%1,%2)").arg(line).arg(int(state));
        });
        QObject::connect(&keyer, &CwKeyRemote::keyChanged,
                         [this](bool state) { events << QStringLiteral("key(%1)").arg(int(state)); });
        QObject::connect(&keyer, &CwKeyRemote::dashDotChanged, [this](bool dash, bool dot) {
            events << QStringLiteral("dashDot(%1,%2)").arg(int(dash)).arg(int(dot));
        });
    }

    double nowMs() const { return clock.nsecsElapsed() / 1e6; }
    bool idle() const { return !keyer.isWaiting() && keyer.queued() == 0; }
    // Runs the event loop until everything sent has been played.
    void drain(int timeoutMs = 5000) { ASSERT_TRUE(QTest::qWaitFor([this] { return idle(); }, timeoutMs)); }
    void waitMs(int ms) { QTest::qWait(ms); }
    QTimer* timer() { return keyer.findChild<QTimer*>(); }

    CwKeyRemote keyer;
    QElapsedTimer clock;
    QStringList events;
    QVector<double> playedAtMs;
};

// A timer never fires early, but on a loaded machine (and under the sanitizers) it can
// fire late: a few milliseconds typically, now and then tens. So single spacings are
// checked tightly on the early side and only for gross lateness on the other; the
// wrong rules these tests tell apart are early or 150 ms late. The spacing error proper
// is the median over a burst.
constexpr double EarlyMs = 1.0;
constexpr double LateMs = 75.0;
constexpr double MedianLateMs = 5.0;

void expectSpacing(double actualMs, double expectedMs, const char* what)
{
    EXPECT_GE(actualMs, expectedMs - EarlyMs) << what;
    EXPECT_LE(actualMs, expectedMs + LateMs) << what;
}

// Plays one burst on a fresh keyer; returns the median of how late each spacing was.
double playBurst(const int* delays, int n)
{
    CwKeyRemote keyer;
    QElapsedTimer clock;
    clock.start();
    QVector<double> playedAtMs;
    int keyChanges = 0;
    QObject::connect(&keyer, &CwKeyRemote::lineChanged,
                     [&](int, bool) { playedAtMs << clock.nsecsElapsed() / 1e6; });
    QObject::connect(&keyer, &CwKeyRemote::keyChanged, [&](bool) { ++keyChanges; });
    const double sentAt = clock.nsecsElapsed() / 1e6;
    for (int i = 0; i < n; ++i)
        keyer.onMessage(msg(delays[i], CwKeyRemote::Key, (i + 1) % 2));
    EXPECT_EQ(keyer.queued(), n - 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !keyer.isWaiting() && keyer.queued() == 0; }, 5000));
    EXPECT_EQ(playedAtMs.size(), n);
    if (playedAtMs.size() != n)
        return 1e9;

    // Fresh keyer: the first change waits its full delay.
    expectSpacing(playedAtMs[0] - sentAt, delays[0], "first change");
    std::vector<double> late;
    for (int i = 1; i < n; ++i) {
        const double spacing = playedAtMs[i] - playedAtMs[i - 1];
        EXPECT_GE(spacing, delays[i] - EarlyMs) << "change " << i;
        late.push_back(spacing - delays[i]);
    }
    // Alternating closed/open on the key: every change is a key change.
    EXPECT_EQ(keyChanges, n);
    std::nth_element(late.begin(), late.begin() + late.size() / 2, late.end());
    return late[late.size() / 2];
}

TEST_F(KeyerFixture, BurstIsReplayedWithTheClientsSpacing)
{
    const int delays[] = {25, 10, 60, 15, 40, 10, 35, 20, 50, 10, 30, 45};
    const int n = int(sizeof(delays) / sizeof(delays[0]));
    // A keyer that drifts is late in every burst; a busy machine makes one burst late
    // now and then. So the best of three bursts is held to the bound.
    double best = 1e9;
    for (int attempt = 0; attempt < 3 && best > MedianLateMs; ++attempt)
        best = std::min(best, playBurst(delays, n));
    EXPECT_LE(best, MedianLateMs) << "median spacing error";
}

TEST_F(KeyerFixture, ChangesArrivingUnevenlyKeepTheirSpacing)
{
    keyer.onMessage(msg(0, CwKeyRemote::Key, 1));
    drain();
    // The second change arrives 150 ms after the first was played: its 200 ms count
    // from that play, not from its arrival. The third and fourth arrive together.
    waitMs(150);
    keyer.onMessage(msg(200, CwKeyRemote::Key, 0));
    waitMs(5);
    keyer.onMessage(msg(20, CwKeyRemote::Key, 1));
    keyer.onMessage(msg(50, CwKeyRemote::Key, 0));
    drain();
    ASSERT_EQ(playedAtMs.size(), 4);
    expectSpacing(playedAtMs[1] - playedAtMs[0], 200, "late arrival");
    expectSpacing(playedAtMs[2] - playedAtMs[1], 20, "queued");
    expectSpacing(playedAtMs[3] - playedAtMs[2], 50, "queued");
}

TEST_F(KeyerFixture, ChangeAfterLongPausePlaysAtOnce)
{
    keyer.onMessage(msg(0, CwKeyRemote::Key, 1));
    drain();
    waitMs(300);
    const double sentAt = nowMs();
    keyer.onMessage(msg(250, CwKeyRemote::Key, 0));
    drain();
    ASSERT_EQ(playedAtMs.size(), 2);
    expectSpacing(playedAtMs[1] - sentAt, 0, "after a pause longer than the delay");
    EXPECT_EQ(events, QStringList({"line(2,1)", "key(1)", "line(2,0)", "key(0)"}));
}

TEST_F(KeyerFixture, ResetDropsWaitingChangesAndRestartsTiming)
{
    keyer.onMessage(msg(40, CwKeyRemote::Key, 1));
    keyer.onMessage(msg(40, CwKeyRemote::Key, 0));
    keyer.onMessage(msg(40, CwKeyRemote::Key, 1));
    waitMs(20);
    const double resetAt = nowMs();
    keyer.onMessage(msg(30, CwKeyRemote::Dash, 1, 1));
    EXPECT_EQ(keyer.queued(), 0);
    drain();
    waitMs(60); // nothing of the dropped changes comes later
    EXPECT_EQ(events, QStringList({"line(0,1)", "dashDot(1,0)"}));
    ASSERT_EQ(playedAtMs.size(), 1);
    expectSpacing(playedAtMs[0] - resetAt, 30, "after reset");
}

struct StateCase {
    const char* name;
    QStringList messages;
    QStringList events;
};

TEST_F(KeyerFixture, StatesAndSignals)
{
    const StateCase cases[] = {
        {"key closed twice", {msg(0, 2, 1), msg(0, 2, 1)}, {"line(2,1)", "key(1)", "line(2,1)"}},
        {"paddles",
         {msg(0, 0, 1), msg(0, 1, 1), msg(0, 0, 0), msg(0, 1, 0)},
         {"line(0,1)", "dashDot(1,0)", "line(1,1)", "dashDot(1,1)", "line(0,0)", "dashDot(0,1)", "line(1,0)",
          "dashDot(0,0)"}},
        {"unknown line", {msg(0, 5, 1)}, {"line(5,1)"}},
        {"state above 1 closes, negative opens",
         {msg(0, 2, 2), msg(0, 2, -1)},
         {"line(2,1)", "key(1)", "line(2,0)", "key(0)"}},
        {"prefix is case-sensitive", {"RM_CW=0_2_1_0", "keyer=0_2_1_0", "x rm_cw=0_2_1_0"}, {}},
        {"missing fields count as 0", {"rm_cw=0", "rm_cw", "rm_cw=_2_1"}, {"line(0,0)", "line(0,0)", "line(2,1)", "key(1)"}},
        {"malformed fields count as 0", {"rm_cw=x_2y_1", "rm_cw=0_1_on_x"}, {"line(0,1)", "dashDot(1,0)", "line(1,0)"}},
    };
    for (const StateCase& c : cases) {
        keyer.release();
        events.clear();
        for (const QString& m : c.messages)
            keyer.onMessage(m);
        drain();
        EXPECT_EQ(events, c.events) << c.name;
    }
}

TEST_F(KeyerFixture, MissingDelayIsDashOpenAfterTwentyMs)
{
    QSignalSpy lines(&keyer, &CwKeyRemote::lineChanged);
    QSignalSpy dashDot(&keyer, &CwKeyRemote::dashDotChanged);
    const double sentAt = nowMs();
    keyer.onMessage("rm_cw=20");
    drain();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], QVariantList({0, false}));
    EXPECT_EQ(dashDot.size(), 0);
    expectSpacing(playedAtMs[0] - sentAt, 20, "missing fields");
}

TEST_F(KeyerFixture, DelaysAreClampedToFiveSeconds)
{
    // A negative delay plays at once, reset or not.
    double sentAt = nowMs();
    keyer.onMessage("rm_cw=-500_2_1_0");
    drain();
    expectSpacing(playedAtMs.last() - sentAt, 0, "negative delay");
    sentAt = nowMs();
    keyer.onMessage("rm_cw=-2147483648_2_0_1");
    drain();
    expectSpacing(playedAtMs.last() - sentAt, 0, "negative delay with reset");

    keyer.onMessage("rm_cw=2147483647_2_1_1");
    ASSERT_NE(timer(), nullptr);
    EXPECT_EQ(timer()->interval(), CwKeyRemote::MaxDelayMs);
    keyer.onMessage("rm_cw=999999_2_0_0"); // queued
    keyer.onMessage("rm_cw=-999999_2_1_1"); // reset plays the new change at once
    keyer.onMessage("rm_cw=999999_2_0_0");  // queued behind it
    ASSERT_TRUE(QTest::qWaitFor([this] { return keyer.queued() == 0; }, 1000));
    EXPECT_TRUE(keyer.isWaiting());
    EXPECT_EQ(timer()->interval(), CwKeyRemote::MaxDelayMs);
    EXPECT_LE(timer()->remainingTime(), CwKeyRemote::MaxDelayMs);
    // Too large to convert at all: counts as 0.
    keyer.onMessage("rm_cw=99999999999_2_1_1");
    EXPECT_EQ(timer()->interval(), 0);
    drain();
}

TEST_F(KeyerFixture, BacklogIsBoundedWithOneWarning)
{
    LogCapture log;
    keyer.onMessage(msg(5000, CwKeyRemote::Key, 1));
    for (int i = 0; i < 3 * CwKeyRemote::MaxQueued; ++i) {
        keyer.onMessage(msg(0, CwKeyRemote::Dot, i % 2));
        ASSERT_LE(keyer.queued(), CwKeyRemote::MaxQueued);
    }
    EXPECT_EQ(log.count(QtWarningMsg), 1) << "one warning for one flood, however often it overflows";

    // Played down, the queue takes changes again (and warns again on a new flood).
    keyer.onMessage(msg(0, CwKeyRemote::Key, 1, 1));
    keyer.onMessage(msg(0, CwKeyRemote::Key, 0));
    EXPECT_EQ(keyer.queued(), 1);
    drain();
    EXPECT_EQ(log.count(QtWarningMsg), 1);
}

// The last change of a flood is the one that must not be lost: a key-up dropped for a
// full queue would leave the transmitter keyed until the client keys again.
TEST_F(KeyerFixture, AFloodPastTheBoundNeverLeavesALineClosed)
{
    struct Case {
        const char* what;
        int dotChanges; // after the key is closed, before the key-up
    };
    // The key-up itself overflows the queue, or comes well after the overflow.
    for (const Case& c : {Case{"key-up overflows", CwKeyRemote::MaxQueued + 1},
             Case{"key-up after an overflow", CwKeyRemote::MaxQueued + 50}}) {
        SCOPED_TRACE(c.what);
        CwKeyRemote keyer;
        LogCapture log;
        keyer.onMessage(msg(0, CwKeyRemote::Key, 1));
        keyer.onMessage(msg(0, CwKeyRemote::Dash, 1));
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyer.keyState() && keyer.dashState(); }, 2000));
        // Nothing is played while the flood comes in, as when it arrives in one read.
        for (int i = 0; i < c.dotChanges; ++i)
            keyer.onMessage(msg(0, CwKeyRemote::Dot, (i + 1) % 2));
        keyer.onMessage(msg(0, CwKeyRemote::Key, 0));
        keyer.onMessage(msg(0, CwKeyRemote::Dash, 0));
        // Played out without qWaitFor's pauses: the old queue held a thousand changes.
        QElapsedTimer playing;
        playing.start();
        while ((keyer.isWaiting() || keyer.queued() > 0) && playing.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ASSERT_FALSE(keyer.isWaiting() || keyer.queued() > 0);
        EXPECT_FALSE(keyer.keyState());
        EXPECT_FALSE(keyer.dashState());
        EXPECT_EQ(log.count(QtWarningMsg), 1);
    }
}

TEST_F(KeyerFixture, ReleaseOpensKeyAndPaddlesAndStopsReplay)
{
    QSignalSpy key(&keyer, &CwKeyRemote::keyChanged);
    QSignalSpy dashDot(&keyer, &CwKeyRemote::dashDotChanged);
    keyer.onMessage(msg(0, CwKeyRemote::Key, 1));
    keyer.onMessage(msg(0, CwKeyRemote::Dot, 1));
    drain();
    keyer.onMessage(msg(30, CwKeyRemote::Dash, 1));
    keyer.onMessage(msg(30, CwKeyRemote::Key, 0));
    keyer.onMessage(msg(30, CwKeyRemote::Key, 1));
    ASSERT_TRUE(keyer.isWaiting());
    key.clear();
    dashDot.clear();
    events.clear();

    keyer.release();
    EXPECT_TRUE(idle());
    EXPECT_EQ(key.size(), 1);
    EXPECT_EQ(key.value(0), QVariantList({false}));
    EXPECT_EQ(dashDot.size(), 1);
    EXPECT_EQ(dashDot.value(0), QVariantList({false, false}));
    EXPECT_FALSE(keyer.keyState() || keyer.dashState() || keyer.dotState());

    waitMs(80); // the dropped changes never play
    EXPECT_EQ(events, QStringList({"key(0)", "dashDot(0,0)"}));

    // Nothing closed: release says nothing. Afterwards the keyer works as before.
    keyer.release();
    EXPECT_EQ(events.size(), 2);
    keyer.onMessage(msg(0, CwKeyRemote::Key, 1));
    drain();
    EXPECT_EQ(events.last(), "key(1)");
}

} // namespace

namespace {

// The binding detaches in the client's worker thread: the release still happens in the
// keyer's own thread, after the keying messages that were already on their way.
TEST_F(KeyerFixture, ReleaseFromAnotherThreadRunsInTheKeyersThread)
{
    LogCapture log;
    keyer.onMessage(msg(0, CwKeyRemote::Key, 1));
    drain();
    keyer.onMessage(msg(20, CwKeyRemote::Dash, 1));
    QThread* keyChangedIn = nullptr;
    QObject::connect(&keyer, &CwKeyRemote::keyChanged, [&keyChangedIn] { keyChangedIn = QThread::currentThread(); });

    std::thread worker([this] { keyer.release(); });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !keyer.keyState(); }, 2000));
    EXPECT_EQ(keyChangedIn, keyer.thread());
    EXPECT_TRUE(idle());
    EXPECT_EQ(log.count(QtWarningMsg), 0); // no timer touched from the wrong thread
    waitMs(40);
    EXPECT_FALSE(keyer.dashState());
}

} // namespace
