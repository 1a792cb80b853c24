/*
 * Checks DriverGate as a recursive lock: its holder may take it again. Another thread's lock()
 * waits while the gate is held and returns false once that thread's interruption is requested. It
 * succeeds after the holder has unlocked as many times as it locked.
 */
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <atomic>
#include <memory>

#include "drivergate.h"

namespace {

TEST(DriverGate, RecursiveForItsHolderAndAWaitingWorkerGivesUpWhenItsThreadIsEnded)
{
    DriverGate gate;
    ASSERT_TRUE(gate.tryLock());
    ASSERT_TRUE(gate.tryLock()) << "its holder comes back in";
    EXPECT_TRUE(gate.isHeldHere());

    std::atomic<int> result{-1};
    // This starts true, so a false value proves that tryLock failed; a result of -1 means lock()
    // has not returned yet.
    std::atomic<bool> triedHere{true};
    std::unique_ptr<QThread> worker(QThread::create([&] {
        triedHere = gate.tryLock();
        result = gate.lock() ? 1 : 0;
        if (result == 1)
            gate.unlock();
    }));
    worker->start();
    QTest::qWait(50);
    EXPECT_FALSE(triedHere.load());
    EXPECT_EQ(result.load(), -1) << "a worker waits while another thread holds the gate";
    // The interruption request is what makes the waiting lock() give up.
    worker->requestInterruption();
    ASSERT_TRUE(worker->wait(2000));
    EXPECT_EQ(result.load(), 0) << "and gives up when its thread is to end";

    gate.unlock();
    EXPECT_TRUE(gate.isHeldHere());
    gate.unlock();
    EXPECT_FALSE(gate.isHeldHere());
    result = -1;
    worker.reset(QThread::create([&] {
        result = gate.lock() ? 1 : 0;
        if (result == 1)
            gate.unlock();
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(2000));
    EXPECT_EQ(result.load(), 1) << "free once its holder has let go as often as it took it";
}

} // namespace
