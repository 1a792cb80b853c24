/*
 * Tests FerrowDriver, the command layer that sends requests through a FerrowDevice and waits for
 * replies from a FakeReceiver. A request that gets no reply is sent six times, a time-out apart,
 * and then given up. One reply answers every pending request of its code, and late requests are
 * re-sent in their own order. Further tests check the Start sequence and request contents, the
 * CRC-checked calibration record and its effect on gain, and the information record. Others cover
 * abort and close during a wait and check that nothing leaves before open. The fixture's receiver
 * has no script, so nothing is answered unless a test sets one.
 */
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>

#include "fakeengine.h"
#include "fakereceiver.h"
#include "ferrowdevice.h"
#include "ferrowdriver.h"
#include "ferrowpackets.h"
#include "logcapture.h"

using namespace TestPackets;

namespace {

// Bit-at-a-time CRC-32 (reflected 0xEDB88320), the receiver's side of the check.
std::uint32_t referenceCrc(const QByteArray& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc ^= static_cast<unsigned char>(c);
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied only in that case.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Each value goes in as the 8 raw bytes of its double, levels first and frequency last. The CRC of
// those bytes comes in front, with its lowest bit flipped when goodCrc is false.
QByteArray calibrationReply(const QVector<double>& levels, double frequency, bool goodCrc = true)
{
    QByteArray values;
    for (double v : levels + QVector<double>{frequency}) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        QByteArray b(8, '\0');
        put(b, 0, bits, 8);
        values += b;
    }
    QByteArray crc(4, '\0');
    put(crc, 0, referenceCrc(values) ^ (goodCrc ? 0u : 1u), 4);
    return reply(0x0E, crc + values);
}

// setPreamp(0) applies levels[0] and setPreamp(1) applies levels[1], as CalibrationRecords checks.
const QVector<double> levels = {-6.0, 3.5, 1, 2, 3, 4, 5, 6};

class FerrowDriverTest : public ::testing::Test
{
protected:
    FakeReceiver receiver;
    FakeEngine engine;
    FerrowDriver driver{&engine};

    void SetUp() override
    {
        ASSERT_TRUE(receiver.isBound());
        ASSERT_TRUE(driver.open(QHostAddress(QStringLiteral("127.0.0.2")), receiver.port()));
    }

    // Arrival times in ms on the receiver's clock, for every request with this code.
    QList<qint64> timesOf(std::uint16_t code) const
    {
        QList<qint64> times;
        for (const auto& r : receiver.requests()) {
            if (TestPackets::code(r.data) == code)
                times.append(r.ms);
        }
        return times;
    }

    // Every transmission of a request that is never answered comes a time-out apart.
    void expectSixTransmissions(std::uint16_t code, int timeoutMs)
    {
        // Six sends make five gaps, so for the 40 ms calibration time-out the span must be at
        // least 190 ms.
        const auto times = timesOf(code);
        ASSERT_EQ(times.size(), 6) << "code " << code;
        // Arrival times, so a single gap may shrink on a loaded machine; the whole span cannot.
        EXPECT_GE(times.last() - times.first(), 5 * timeoutMs - 10) << "code " << code;
    }
};

} // namespace

TEST_F(FerrowDriverTest, UnansweredRequestsAreSentSixTimesThenGivenUp)
{
    struct Case {
        const char* name;
        std::function<bool(FerrowDriver&)> call;
        std::uint16_t code;
        int timeoutMs;
    };
    // Time-outs are 40 ms for calibration, 100 ms for information and 20 ms for Start; nothing is
    // answered.
    const std::vector<Case> cases = {
        {"calibration", [](FerrowDriver& d) { return d.readRootCalibrations(nullptr, nullptr); }, 0x0E, 40},
        {"information", [](FerrowDriver& d) { return d.information(nullptr); }, 0x1A, 100},
        {"start", [](FerrowDriver& d) { return d.Start(1, 1); }, 0x01, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call(driver));
        expectSixTransmissions(c.code, c.timeoutMs);
    }
    // The unanswered Start still opened the engine once.
    EXPECT_TRUE(driver.isStart()) << "started stays set without an answer";
    EXPECT_EQ(engine.opens(), 1);

    // Nobody waits for a preamplifier step: it is sent six times and then dropped.
    driver.setPreamp(1);
    QElapsedTimer t;
    t.start();
    while (timesOf(0x05).size() < 12 && t.elapsed() < 3000)
        QThread::msleep(5);
    QThread::msleep(100);
    // Start sends a preamp step before its Start request, and that step also went unanswered six
    // times.
    EXPECT_EQ(timesOf(0x05).size(), 6 + 6) << "the start's own step and this one, and no more";
}

TEST_F(FerrowDriverTest, ALateReplyStillAnswers)
{
    for (int answerOn : {1, 3, 6}) {
        SCOPED_TRACE(answerOn);
        const int sent = receiver.requestsWithCode(0x0E).size();
        // Counts are per code and never reset, so sent is subtracted. With answerOn 3, the first
        // two sends of this call go unanswered and the third is echoed.
        receiver.setScript([sent, answerOn](const QByteArray& request, int transmission) {
            return transmission - sent == answerOn ? FakeReceiver::echo(request, 0) : QList<QByteArray>{};
        });
        EXPECT_TRUE(driver.readRootCalibrations(nullptr, nullptr));
        const int transmissions = receiver.requestsWithCode(0x0E).size() - sent;
        EXPECT_GE(transmissions, answerOn);
        EXPECT_LE(transmissions, 6) << "more may leave while a late reply is on its way, never more than six";
    }
}

TEST_F(FerrowDriverTest, LateRequestsAreResentInTheirOwnOrder)
{
    // Nothing answers, so all three requests keep being re-sent.
    driver.setFreq(0, 7000000);
    driver.setFreq(1, 7100000);
    driver.setPreamp(1);
    ASSERT_TRUE(receiver.waitForRequests(9, 1000));
    QList<QPair<int, int>> order;
    // The 4-byte field at offset 6 separates the two frequency requests (0 and 1); the preamp
    // request carries 0.
    for (const auto& r : receiver.requests())
        order.append({code(r.data), static_cast<int>(get(r.data, 6, 4))});
    const QList<QPair<int, int>> round = {{8, 0}, {8, 1}, {5, 0}};
    // Nine requests make three rounds, each in the order the calls were made.
    EXPECT_EQ(order.mid(0, 3), round);
    EXPECT_EQ(order.mid(3, 3), round);
    EXPECT_EQ(order.mid(6, 3), round);
}

TEST_F(FerrowDriverTest, OneReplyAnswersEveryPendingRequestOfItsCode)
{
    // Only receiver 1's request is answered; the same reply answers receiver 0's.
    receiver.setScript([](const QByteArray& request, int) {
        return get(request, 6, 4) == 1 ? FakeReceiver::echo(request, 0) : QList<QByteArray>{};
    });
    driver.setFreq(0, 7000000);
    driver.setFreq(1, 7100000);
    QThread::msleep(300);
    int forZero = 0;
    for (const QByteArray& r : receiver.requestsWithCode(0x08))
        forZero += get(r, 6, 4) == 0;
    // Receiver 0's request went out at least once but stopped early, ended by the reply to
    // receiver 1's request.
    EXPECT_GE(forZero, 1);
    EXPECT_LT(forZero, 6) << "unanswered, it would have gone out six times";
}

TEST_F(FerrowDriverTest, RequestsCarryTheReceiversValues)
{
    receiver.setScript(FakeReceiver::echo);
    ASSERT_TRUE(driver.Start(2, 2));
    EXPECT_TRUE(driver.Start(2, 2)) << "already started: nothing sent";
    // 1e9 is expected as 8000000000, that is 800000000 times ten, and 7100000.05 as 71000000; NaN,
    // -1 and receiver 2 send nothing.
    driver.setFreq(1, 1e9);
    driver.setFreq(0, 7100000.05);
    driver.setFreq(0, std::nan(""));
    driver.setFreq(0, -1.0);
    driver.setFreq(2, 7000000);
    driver.setExtCtrl(5);
    driver.setFrontEnd(0xBEEF);
    // Eight requests: calibration, preamp, filter, Start, two frequencies, extCtrl and front end.
    ASSERT_TRUE(receiver.waitForRequests(8, 1000));
    QThread::msleep(50);

    const auto starts = distinct(receiver.requestsWithCode(0x01));
    ASSERT_EQ(starts.size(), 1);
    const QByteArray& s = starts[0];
    ASSERT_EQ(s.size(), 68);
    // The first 18 bytes of the Start request are expected byte for byte.
    EXPECT_EQ(s.left(18).toHex(), QByteArray("12ff010032000000000001000000" "00000000"));
    // They are followed by eight 4-byte values from offset 18, which must equal delays in order.
    const int delays[] = {8, 6, 4, 3, 2, 1, 1, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(get(s, 18 + 4 * i, 4), static_cast<std::uint64_t>(delays[i]));
    EXPECT_EQ(get(s, 50, 4), 0u);
    EXPECT_EQ(get(s, 54, 2), 2u);
    EXPECT_EQ(get(s, 56, 2), 2u);
    EXPECT_EQ(get(s, 58, 2), 2u);
    EXPECT_EQ(get(s, 64, 2), 0u);

    QList<QByteArray> all;
    for (const auto& r : receiver.requests())
        all.append(r.data);
    const auto order = distinct(all);
    // The Start's own steps come in this order, ahead of the Start request.
    EXPECT_EQ(code(order[0]), 0x0E) << "calibration first";
    EXPECT_EQ(code(order[1]), 0x05);
    EXPECT_EQ(get(order[1], 18, 4), 1u) << "attenuator off";
    EXPECT_EQ(code(order[2]), 0x1B);
    EXPECT_EQ(get(order[2], 18, 4), 1u) << "filter on";
    EXPECT_EQ(code(order[3]), 0x01);

    const auto freqs = distinct(receiver.requestsWithCode(0x08));
    ASSERT_EQ(freqs.size(), 2) << "invalid receivers and frequencies are refused";
    EXPECT_EQ(get(freqs[0], 6, 4), 1u);
    EXPECT_EQ(get(freqs[0], 18, 8), 8000000000u);
    EXPECT_EQ(get(freqs[1], 6, 4), 0u);
    EXPECT_EQ(get(freqs[1], 18, 8), 71000000u);
    EXPECT_EQ(get(freqs[1], 4, 2), 8u);
    EXPECT_EQ(get(receiver.requestsWithCode(0x07).value(0), 18, 4), 5u);
    EXPECT_EQ(get(receiver.requestsWithCode(0x29).value(0), 18, 4), 0xBEEFu);

    // The stream may begin at any number after a Start.
    receiver.send(samplePacket(321, 1, ramp(1)));
    QElapsedTimer wait;
    wait.start();
    // The packet reaches the engine from the link's thread, so the test polls for it.
    while (engine.blocks().isEmpty() && wait.elapsed() < 2000)
        QThread::msleep(2);
    ASSERT_EQ(engine.blocks().size(), 1);
    EXPECT_EQ(engine.blocks()[0].receiver, 1);

    // Stop closes the engine that Start opened; a second Stop has nothing to stop.
    EXPECT_TRUE(driver.Stop());
    EXPECT_FALSE(driver.Stop()) << "not started";
    EXPECT_EQ(engine.opens(), 1);
    EXPECT_EQ(engine.closes(), 1);
}

TEST_F(FerrowDriverTest, OutOfRangeRateIndexStartsAtTheFirstRate)
{
    receiver.setScript(FakeReceiver::echo);
    // Rate index 7 is past the four rates and falls back to the first. The field at offset 56 is 0
    // where Start(2, 2) had 2, and the field at 18 is 15 where it had 8.
    ASSERT_TRUE(driver.Start(7, 1));
    const auto starts = distinct(receiver.requestsWithCode(0x01));
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(get(starts[0], 18, 4), 15u);
    EXPECT_EQ(get(starts[0], 56, 2), 0u);
}

TEST_F(FerrowDriverTest, CalibrationRecords)
{
    struct Case {
        const char* name;
        QByteArray reply;
        bool result;
        bool crcOk; // the report, which starts out true
        bool applied;
    };
    // With a wrong CRC the call succeeds but reports the CRC as bad and keeps the old values. A
    // 60-byte short reply fails. Clearing byte 10 makes the call fail and leaves the report
    // untouched. A good record is taken.
    const std::vector<Case> cases = {
        {"wrong CRC", calibrationReply(levels, 1.5, false), true, false, false},
        {"short", calibrationReply(levels, 1.5).left(60), false, false, false},
        {"refused", [] {
             QByteArray r = calibrationReply(levels, 1.5);
             r[10] = 0;
             return r;
         }(), false, true, false}, // the report is left alone
        {"good", calibrationReply(levels, 1.5), true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The receiver's thread runs the script: it gets its own copy of the reply.
        receiver.setScript([answer = c.reply](const QByteArray& request, int) {
            return code(request) == 0x0E ? QList<QByteArray>{answer} : QList<QByteArray>{};
        });
        FerrowDriver::RootCoefficient read;
        bool crcOk = true;
        EXPECT_EQ(driver.readRootCalibrations(&read, &crcOk), c.result);
        EXPECT_EQ(crcOk, c.crcOk);
        const auto kept = driver.rootCoefficient();
        // The coefficients start at 0, so levelCorrection[0] is -6 only once the good record has
        // been taken.
        EXPECT_EQ(kept.levelCorrection[0], c.applied ? -6.0 : 0.0);
        if (c.applied) {
            EXPECT_EQ(read.levelCorrection[7], 6.0);
            EXPECT_DOUBLE_EQ(read.frequencyCorrection, 50.0);
        }
    }
    // The taken levels set the link's gain from the preamp state: 10^(-6/20) with 0 and
    // 10^(3.5/20) with 1.
    driver.setPreamp(0);
    EXPECT_NEAR(driver.device()->gain(), std::pow(10.0, -6.0 / 20.0), 1e-12);
    driver.setPreamp(1);
    EXPECT_NEAR(driver.device()->gain(), std::pow(10.0, 3.5 / 20.0), 1e-12);
}

TEST_F(FerrowDriverTest, UnusableCalibrationValuesAreRefusedAndTheStreamStaysFinite)
{
    const double good = std::pow(10.0, levels[1] / 20.0);
    auto answerCalibrationWith = [this](const QByteArray& block) {
        receiver.setScript([block](const QByteArray& request, int) {
            if (request.size() < 18) // the link's acknowledgements
                return QList<QByteArray>{};
            // The calibration request gets the given block; every other request gets an echo.
            return QList<QByteArray>{code(request) == 0x0E ? block : FakeReceiver::echo(request, 0).first()};
        });
    };
    // One started stream, one packet through it: the decoded block.
    std::uint16_t sequence = 100;
    // Each Start reads calibration again, and sequence moves on by 100 so that every stream starts
    // at a fresh number.
    auto streamOnePacket = [&]() -> QVector<Complex> {
        const int before = engine.blocks().size();
        EXPECT_TRUE(driver.Start(0, 1));
        receiver.send(samplePacket(sequence, 0, ramp(7)));
        sequence += 100;
        QElapsedTimer wait;
        wait.start();
        while (engine.blocks().size() == before && wait.elapsed() < 2000)
            QThread::msleep(2);
        EXPECT_TRUE(driver.Stop());
        const auto blocks = engine.blocks();
        return blocks.size() > before ? blocks[before].samples : QVector<Complex>();
    };
    // A good record is read first, so later streams have known values to fall back to.
    answerCalibrationWith(calibrationReply(levels, 1.0));
    ASSERT_EQ(streamOnePacket().size(), samples);

    struct Case {
        const char* name;
        int index; // 1: the correction in force with the attenuator off; 8: the frequency coefficient
        double value;
    };
    const std::vector<Case> cases = {
        {"NaN", 1, std::nan("")},
        {"+infinity", 1, HUGE_VAL},
        {"-infinity", 0, -HUGE_VAL},
        {"1e6 dB", 1, 1e6},
        {"-1e6 dB", 1, -1e6},
        {"NaN frequency coefficient", 8, std::nan("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVector<double> bad = levels;
        // The bad value goes into a level or, for index 8, into the frequency coefficient.
        double frequency = 1.0;
        (c.index < 8 ? bad[c.index] : frequency) = c.value;
        answerCalibrationWith(calibrationReply(bad, frequency));
        LogCapture log;
        FerrowDriver::RootCoefficient read;
        bool crcOk = true;
        EXPECT_TRUE(driver.readRootCalibrations(&read, &crcOk));
        EXPECT_FALSE(crcOk) << "reported as bad";
        EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join('|').toStdString();
        EXPECT_EQ(driver.rootCoefficient().levelCorrection[1], levels[1]) << "the previous values stay";
        EXPECT_EQ(driver.rootCoefficient().levelCorrection[0], levels[0]);

        const QVector<Complex> block = streamOnePacket();
        ASSERT_EQ(block.size(), samples);
        for (int i = 0; i < samples; ++i) {
            ASSERT_TRUE(std::isfinite(block[i].re) && std::isfinite(block[i].im)) << i;
            // Start sends the attenuator off, so levels[1] stays in force and good is the gain
            // expected.
            EXPECT_NEAR(block[i].re, ramp(7)[i].first / 8388607.0 * good, 1e-12) << i;
        }
    }
}

TEST_F(FerrowDriverTest, InformationRecordOnlyFromAReplyOfItsSize)
{
    QByteArray record;
    for (int i = 0; i < 36; ++i)
        record.append(static_cast<char>(i + 1));
    // 54 is the 18-byte reply header plus the 36-byte record; 53, 60 and 18 are refused.
    for (int size : {54, 53, 60, 18}) {
        SCOPED_TRACE(size);
        // The receiver's thread runs the script: it gets its own copies, not the loop's.
        receiver.setScript([record, size](const QByteArray& request, int) {
            return QList<QByteArray>{(reply(code(request)) + record + QByteArray(30, 'x')).left(size)};
        });
        FerrowInfoRecord got{};
        EXPECT_EQ(driver.information(&got), size == 54);
        // On refusal the record is left as its initializer zeroed it.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(got.data()), 36),
                  size == 54 ? record : QByteArray(36, '\0'));
    }
}

TEST_F(FerrowDriverTest, ClosingEndsACommandThatWaits)
{
    // Unanswered, the information request would keep its caller about 600 ms.
    auto start = std::async(std::launch::async, [this] { return driver.information(nullptr); });
    // The test waits for the first send so that the abort hits a command that is waiting.
    ASSERT_TRUE(receiver.waitForRequests(1, 1000));
    QElapsedTimer t;
    t.start();
    driver.abort();
    driver.close();
    ASSERT_EQ(start.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(start.get());
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_LT(receiver.requests().size(), 6) << "the request was not sent six times";
    EXPECT_FALSE(driver.isOpen());
    EXPECT_FALSE(driver.readRootCalibrations(nullptr, nullptr)) << "closed: fails at once";
}

TEST(FerrowDriverClosedTest, NothingIsSentBeforeOpen)
{
    // The receiver echoes, so anything sent would show up; the driver is never opened.
    FakeReceiver receiver(FakeReceiver::echo);
    FakeEngine engine;
    FerrowDriver driver(&engine);
    EXPECT_FALSE(driver.Start(0, 1));
    EXPECT_FALSE(driver.Stop());
    EXPECT_FALSE(driver.information(nullptr));
    driver.setPreamp(0);
    driver.setFreq(0, 7e6);
    QThread::msleep(30);
    EXPECT_TRUE(receiver.requests().isEmpty());
    EXPECT_EQ(engine.opens(), 0);
}
