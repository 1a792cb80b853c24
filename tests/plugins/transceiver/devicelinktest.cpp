// The command link against the simulator: life cycle, re-sends and their timing,
// answer matching and filtering.
#include <QUdpSocket>
#include <QTimer>

#include <thread>

#include "trxfixture.h"

namespace {

constexpr int T = 20; // ms, the usual command time-out

QVector<double> gaps(const QVector<TrxSimulator::Datagram>& datagrams)
{
    QVector<double> result;
    for (int i = 1; i < datagrams.size(); ++i)
        result.append(datagrams[i].time - datagrams[i - 1].time);
    return result;
}

// How many requests of `code` reached the device once the re-sends are over: at least
// `expected` (waiting up to 3 s on a busy machine) and no more for 150 ms.
int settledCount(TrxSimulator& sim, int code, int expected)
{
    QElapsedTimer clock;
    clock.start();
    int count = sim.received(code).size();
    while (count < expected && clock.elapsed() < 3000) {
        qwait(std::chrono::milliseconds(20));
        count = sim.received(code).size();
    }
    for (;;) {
        qwait(std::chrono::milliseconds(150));
        const int now = sim.received(code).size();
        if (now == count)
            return count;
        count = now;
    }
}

} // namespace

using DeviceLink = TrxFixture;

TEST_F(DeviceLink, OpenAndCloseTwice)
{
    EXPECT_EQ(open(), Ok);
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(open(), AlreadyOpen);
    EXPECT_EQ(device->close(), Ok);
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->close(), AlreadyClosed);
    // Re-opening starts a new thread with empty lists.
    EXPECT_EQ(open(), Ok);
    EXPECT_EQ(device->setLpf(true, true), Ok);
}

TEST_F(DeviceLink, OpenReadsTheCalibration)
{
    ASSERT_EQ(open(), Ok);
    EXPECT_GE(sim->received(P::readRootCalibrations).size(), 1);
    const auto calibration = device->rootCalibration();
    if (revisionA)
        EXPECT_EQ(std::vector<double>(calibration.begin(), calibration.end()),
                  (std::vector<double> {32.5, 22.5, 12.5, 2.0}));
    else
        EXPECT_EQ(std::vector<double>(calibration.begin(), calibration.end()),
                  (std::vector<double> {31, 21, 16, 2, 36, 23, 19, 6, -20, -20, -24, -24}));
}

TEST_F(DeviceLink, OpenFailures)
{
    EXPECT_EQ(device->open(QHostAddress(), port), NullAddress);
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, port));
    EXPECT_EQ(open(), BindFailed);
    EXPECT_FALSE(device->isOpen());
    holder.close();
    EXPECT_EQ(open(), Ok);
}

TEST_F(DeviceLink, ClosedLinkSendsNothing)
{
    QByteArray request = Device::makeRequest(P::setLpf);
    EXPECT_FALSE(device->write(request, true, T));
    EXPECT_EQ(device->setLpf(true, false), NotOpen);
    bool tone = true;
    EXPECT_EQ(device->checkToneMode(&tone), NotOpen);
    EXPECT_FALSE(tone);
    EXPECT_EQ(device->stopStream(), NotOpen);
    EXPECT_TRUE(sim->received().isEmpty());
}

// How often a request goes out and what a waiting caller gets, per revision.
TEST_F(DeviceLink, ResendTable)
{
    struct Row {
        const char* name;
        bool wait;
        const char* fault; // answer fault; empty: answered at once
        QJsonValue value;
        int minA, maxA, minB, maxB; // transmissions
        Status result;
    };
    const double late = revisionA ? 0.03 : 0.05; // seconds
    const Row rows[] = {
        // Answered rows allow one more: a slow answer on a busy machine draws a re-send.
        {"answered, waited", true, "", {}, 1, 1, 1, 2, Ok},
        {"answered, unwaited", false, "", {}, 1, 2, 1, 2, Ok},
        // Revision A never re-sends a waited request; B sends six times.
        {"no answer, waited", true, "drop", {}, 1, 1, 6, 6, NoAnswer},
        {"no answer, unwaited", false, "drop", {}, 5, 5, 6, 6, Ok},
        // Late: after the 20 ms time-out, well before a waiting caller gives up
        // (revision A: 80 ms).
        {"late answer, waited", true, "delay", late, 1, 1, 2, 4, Ok},
        {"late answer, unwaited", false, "delay", late, 2, 5, 2, 4, Ok},
        {"duplicate answer, waited", true, "duplicate", 2, 1, 1, 1, 2, Ok},
        {"duplicate answer, unwaited", false, "duplicate", 2, 1, 2, 1, 2, Ok},
    };
    openClean();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim->clear();
        if (*row.fault)
            sim->fault(row.fault, {P::setLpf}, -1, row.value);
        EXPECT_EQ(device->setLpf(true, row.wait), row.result);
        const int sent = settledCount(*sim, P::setLpf, revisionA ? row.minA : row.minB);
        EXPECT_GE(sent, revisionA ? row.minA : row.minB);
        EXPECT_LE(sent, revisionA ? row.maxA : row.maxB);
    }
    // The copies of a duplicated answer are not taken for the next request's answer.
    sim->clear();
    sim->fault("duplicate", {P::setMonEnable}, 1, 2);
    EXPECT_EQ(device->setMonEnable(true, true), Ok);
    qwait(std::chrono::milliseconds(10));
    sim->fault("drop", {P::setMonEnable});
    EXPECT_EQ(device->setMonEnable(false, true), NoAnswer);
}

// When the re-sends of an unanswered request go out and when a waiting caller gives up.
TEST_F(DeviceLink, ResendTiming)
{
    openClean();
    sim->fault("drop", {P::setLpf, P::setPa});

    // Revision A: the re-sends follow on four 5 ms ticks once the time-out has passed;
    // revision B: one time-out apart. Arrival times as the kernel saw them, with a
    // little slack for a thread preempted between starting its timer and sending.
    ASSERT_EQ(device->setLpf(true, false), Ok);
    settledCount(*sim, P::setLpf, revisionA ? 5 : 6);
    const auto unwaited = sim->received(P::setLpf);
    ASSERT_EQ(unwaited.size(), revisionA ? 5 : 6);
    const auto spacing = gaps(unwaited);
    EXPECT_GE(spacing.front(), 0.8 * T / 1000.0);
    if (!revisionA) {
        for (double gap : spacing)
            EXPECT_GE(gap, 0.5 * T / 1000.0);
        EXPECT_GE(unwaited.back().time - unwaited.front().time, 0.9 * 5 * T / 1000.0);
    }

    // A waiting caller: revision A gives up after four time-outs, revision B after
    // the sixth transmission has had its time-out.
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(device->setPa(true, true), NoAnswer);
    const qint64 elapsed = clock.elapsed();
    EXPECT_GT(elapsed, revisionA ? 4 * T : 5 * T);
    EXPECT_LT(elapsed, 3000);
}

// A posted request: its sender reads later how it went, and may take it off the link.
TEST_F(DeviceLink, PostedRequests)
{
    EXPECT_EQ(device->post(P::setPa, 1), nullptr) << "a closed link takes nothing";
    openClean();
    auto settled = [](Device& link, const Device::Item& item) {
        QElapsedTimer clock;
        clock.start();
        std::optional<Status> result = link.outcome(item);
        while (!result && clock.elapsed() < 3000) {
            qwait(std::chrono::milliseconds(10));
            result = link.outcome(item);
        }
        return result;
    };
    const struct {
        const char* fault;
        Status result;
        int copiesA, copiesB;
    } rows[] = {
        {"", Ok, 1, 1},
        {"fail", Error, 1, 1},
        {"drop", NoAnswer, 5, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        sim->clear();
        if (*row.fault)
            sim->fault(row.fault, {P::setPa});
        const Device::Item item = device->post(P::setPa, 1);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(settled(*device, item), std::optional<Status>(row.result));
        const int copies = revisionA ? row.copiesA : row.copiesB;
        // A slow answer on a busy machine draws one more copy.
        EXPECT_GE(settledCount(*sim, P::setPa, copies), copies);
        EXPECT_LE(sim->received(P::setPa).size(), *row.fault ? copies : 2);
    }
    EXPECT_EQ(sim->state().value("state").toObject().value("pa").toInt(), 1);

    // Withdrawn: no further copy goes out, and no answer counts.
    sim->clear();
    sim->fault("drop", {P::setPa});
    const Device::Item withdrawn = device->post(P::setPa, 0);
    device->withdraw(withdrawn);
    qwait(std::chrono::milliseconds(200));
    EXPECT_LE(sim->received(P::setPa).size(), 1);
    EXPECT_EQ(device->outcome(withdrawn), std::optional<Status>(NoAnswer));

    // One still waiting for its answer when the link closes.
    sim->fault("lose", {P::setPa});
    const Device::Item open = device->post(P::setPa, 0);
    EXPECT_EQ(device->outcome(open), std::nullopt);
    device->close();
    EXPECT_EQ(device->outcome(open), std::optional<Status>(NotOpen));
}

TEST_F(DeviceLink, CloseEndsAWaitingCaller)
{
    openClean();
    sim->fault("drop");
    QTimer::singleShot(30, [this] { device->close(); });
    QByteArray request = Device::makeRequest(P::setLpf, QByteArray(4, '\0'));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(device->write(request, true, 2000)); // 8 s or more if nothing ended it
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_TRUE(request.isEmpty());
    EXPECT_FALSE(device->isOpen());
}

// A lost key-up must not be taken as answered by the key-down's answer.
TEST_F(DeviceLink, AnAnswerAnswersOneRequest)
{
    openClean();
    sim->fault("lose", {P::setKeyer}, 1, QJsonValue(), 1); // the second keyer request is lost once
    ASSERT_EQ(device->setKeyer(true), Ok);
    ASSERT_EQ(device->setKeyer(false), Ok);
    settledCount(*sim, P::setKeyer, 3);
    EXPECT_EQ(sim->state().value("state").toObject().value("keyer").toInt(), 0);
    const auto keyer = sim->received(P::setKeyer);
    ASSERT_GE(keyer.size(), 3); // more when a slow answer drew a re-send
    EXPECT_EQ(keyer.back().data.mid(18), QByteArray(4, '\0'));
}

// Datagrams that are not answers to us change nothing.
TEST_F(DeviceLink, ForeignDatagramsAreDropped)
{
    openClean();
    struct Case {
        const char* name;
        const char* kind;
        QJsonValue value;
        bool counted; // dropped on arrival (else: accepted but matching nothing)
    };
    const Case cases[] = {
        {"from another address", "wrong_address", "10.77.0.9", true},
        {"empty", "truncate", 0, true},
        {"3 bytes", "truncate", 3, true},
        {"17 bytes", "truncate", 17, true},
        {"unknown code", "recode", 0x77, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->clear();
        sim->fault(c.kind, {P::setLpf}, -1, c.value);
        const quint64 before = device->droppedCount();
        EXPECT_EQ(device->setLpf(true, true), NoAnswer);
        // A slow answer may come after the caller gave up.
        for (int i = 0; i < 100 && c.counted && device->droppedCount() == before; ++i)
            qwait(std::chrono::milliseconds(10));
        qwait(std::chrono::milliseconds(20));
        if (c.counted)
            EXPECT_GT(device->droppedCount(), before);
        else
            EXPECT_EQ(device->droppedCount(), before);
    }
    sim->clear();
    EXPECT_EQ(device->setLpf(true, true), Ok);
}

// The link matches an answer by its code alone: other id or marker bytes (a boot
// loader's, another firmware's) still answer the request.
TEST_F(DeviceLink, AnswersAreMatchedByTheirCodeAlone)
{
    openClean();
    const struct {
        const char* name;
        int byte; // flipped in the answer
    } cases[] = {{"id byte", 0}, {"marker byte", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->clear();
        sim->fault("corrupt", {P::setLpf}, -1, c.byte);
        const quint64 before = device->droppedCount();
        EXPECT_EQ(device->setLpf(true, true), Ok);
        EXPECT_EQ(device->droppedCount(), before);
        const auto answers = sim->sent(P::setLpf);
        ASSERT_FALSE(answers.isEmpty());
        if (c.byte == 1)
            EXPECT_NE(quint8(answers.first().data.at(1)), 0xFF);
    }
}

TEST_F(DeviceLink, StreamTypesAreNeverAnswers)
{
    if (revisionA)
        GTEST_SKIP() << "revision A takes every code";
    openClean();
    // The simulator answers unknown codes with a failure status.
    for (quint16 code : RevisionB::streamTypes) {
        QByteArray request = Device::makeRequest(code);
        EXPECT_EQ(device->transact(request, true, T), NoAnswer) << code;
    }
    QByteArray request = Device::makeRequest(0xFFFF);
    EXPECT_EQ(device->transact(request, true, T), Error);
}

// Several threads use one link; each gets its own answer.
TEST_F(DeviceLink, ConcurrentCallers)
{
    openClean();
    const quint16 codes[] = {P::setLpf, P::setPa, P::setMonEnable, P::setExternalReference};
    std::atomic<int> failures {0};
    std::vector<std::thread> threads;
    for (quint16 code : codes) {
        threads.emplace_back([this, code, &failures] {
            for (int i = 0; i < 10; ++i) {
                QByteArray request = Device::makeRequest(code, QByteArray(4, char(i & 1)));
                if (device->transact(request, true, 100) != Ok)
                    ++failures;
                QByteArray unwaited = Device::makeRequest(P::setKeyer, QByteArray(4, '\0'));
                device->transact(unwaited, false, T);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
}
