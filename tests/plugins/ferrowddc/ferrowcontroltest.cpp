/*
 * Exercises FerrowControl, the layer that turns JSON parameter objects and open, start, stop and
 * close calls into requests, against a FakeReceiver and a FakeEngine. The fixture answers every
 * request with an empty reply of its own code and opens the control in SetUp, so each fixture test
 * begins with a live link. Unanswered or slow requests are sent again, so the tests compare
 * requests by code and payload. They fold repeats with distinct and let late re-sends of earlier
 * steps pass.
 */
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <memory>

#include "fakeengine.h"
#include "fakereceiver.h"
#include "ferrowcontrol.h"
#include "ferrowdevice.h"
#include "ferrowdriver.h"
#include "ferrowpackets.h"
#include "logcapture.h"
#include "sdrdeviceinfoabstract.h"

using namespace TestPackets;

namespace {

Receiver ddc(std::uint16_t port)
{
    Receiver r;
    r.model = QStringLiteral("FerrowDDC");
    r.serial = QStringLiteral("KRV01000500007");
    r.address = QHostAddress(QStringLiteral("127.0.0.2"));
    r.port = port;
    return r;
}

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

class FerrowControlTest : public ::testing::Test
{
protected:
    // Declared before control so that its port is known when the control is built; control is a
    // unique_ptr so that a test can destroy it early.
    FakeReceiver receiver{FakeReceiver::echo};
    FakeEngine engine;
    std::unique_ptr<FerrowControl> control = std::make_unique<FerrowControl>(ddc(receiver.port()));

    void SetUp() override
    {
        control->setDsp(engine);
        ASSERT_TRUE(control->open());
    }

    // Returns the requests from index first on, read after settleMs so that replies and re-sends
    // have landed, with repeats folded into one.
    QList<QByteArray> sentSince(int first, int settleMs = 60)
    {
        QThread::msleep(settleMs);
        QList<QByteArray> out;
        const auto all = receiver.requests();
        for (int i = first; i < all.size(); ++i)
            out.append(all[i].data);
        return distinct(out);
    }
};

} // namespace

// Nothing is opened here: the defaults and the device record come from construction alone, so port
// 50001 is never reached.
TEST(FerrowControlNewTest, DefaultsAndDeviceRecord)
{
    FerrowControl control(ddc(50001));
    EXPECT_EQ(control.param(), json(R"({"preamp": 1, "osc": {"0": 0, "1": 0}, "lpf": true, "pll": false,
                                        "extCtrl_rx": 0})"));
    SdrDeviceInfoAbstract* info = control.info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->parent(), &control);
    EXPECT_EQ(info->model(), "FerrowDDC");
    EXPECT_EQ(info->type(), SdrDeviceInfoAbstract::Receiver);
    EXPECT_EQ(info->serial(), "KRV01000500007");
    EXPECT_EQ(info->address(), QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(info->port(), 50001);
    EXPECT_EQ(info->rxCount(), 2);
    EXPECT_EQ(info->sampleRates(), (QVector<float>{39062.5f, 78125.f, 156250.f, 312500.f}));
    EXPECT_EQ(info->preampList(), (QVector<int>{-20, 0}));
    EXPECT_FALSE(control.isOpen());
    EXPECT_FALSE(control.isStart());
}

TEST_F(FerrowControlTest, ParameterObjects)
{
    struct Case {
        const char* param;
        QList<QPair<int, quint64>> sent; // code and payload value of each request
        const char* warning;             // part of the one warning expected, or empty
    };
    // Rows run in order on one control, so each row builds on the state the rows before it left.
    // The second preamp 0 and the second osc 10.0 send nothing, and preamp 1.5 and lpf "on" are
    // ignored. Preamp 2 is sent as 1. Osc values go out times ten: 7100000 as 71000000, and 10.0
    // is raised to 19531.25 and sent as 195312. extCtrl_rx 133 goes out as 5, and front_end is
    // sent again even when repeated.
    const std::vector<Case> cases = {
        {R"({"FerrowDDC": {"preamp": 0}})", {{0x05, 0}}, ""},
        {R"({"FerrowDDC": {"preamp": 0}})", {}, ""},
        {R"({"FerrowDDC": {"preamp": 1.5}})", {}, ""},
        {R"({"FerrowDDC": {"preamp": 2}})", {{0x05, 1}}, ""},
        {R"({"FerrowDDC": {"osc": {"0": 10.0}}})", {{0x08, 195312}}, ""},
        {R"({"FerrowDDC": {"osc": {"0": 10.0}}})", {}, "Get freq"},
        {R"({"FerrowDDC": {"osc": {"1": 7100000}}})", {{0x08, 71000000}}, ""},
        {R"({"FerrowDDC": {"lpf": false}})", {{0x1B, 0}}, ""},
        {R"({"FerrowDDC": {"lpf": "on"}})", {}, ""},
        {R"({"FerrowDDC": {"pll": true}})", {}, ""},
        {R"({"FerrowDDC": {"extCtrl_rx": 133}})", {{0x07, 5}}, ""},
        {R"({"FerrowDDC": {"extCtrl_tx": 3, "pa_key": true}})", {}, ""},
        {R"({"FerrowDDC": {"front_end": 3}})", {{0x29, 3}}, ""},
        {R"({"FerrowDDC": {"front_end": 3}})", {{0x29, 3}}, ""},
        {R"({"Pimbrel": {"preamp": 0}})", {}, "virtual void FerrowControl::setParam(const QJsonObject&) 99 Get "
                                                 "jsonObject is error format"},
        {R"({"FerrowDDC": {}})", {}, ""},
        {R"({"FerrowDDC": 0})", {}, "virtual void FerrowControl::setParam(const QJsonObject&) 99 Get "
                                      "jsonObject is error format"},
        {R"({"FerrowDDC": [{"preamp": 0}]})", {}, "Get jsonObject is error format"},
    };
    QList<QByteArray> previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        LogCapture log;
        // Requests build up over all rows, so only those from this index on belong to this row.
        const int first = receiver.requests().size();
        control->setParam(json(c.param));
        QList<QPair<int, quint64>> sent;
        // With no request expected there is nothing to wait for, so a short pause lets any stray
        // request arrive.
        if (c.sent.isEmpty())
            QThread::msleep(40);
        else
            EXPECT_TRUE(receiver.waitForRequests(first + c.sent.size(), 3000));
        QList<QByteArray> all;
        for (const auto& r : receiver.requests().mid(first))
            all.append(r.data);
        for (const QByteArray& r : distinct(all)) {
            // The payload starts at offset 18; packets of 26 bytes or more carry an 8-byte value,
            // the rest a 4-byte one.
            const QPair<int, quint64> request{code(r), get(r, 18, r.size() >= 26 ? 8 : 4)};
            // A late re-send of the row before is not this row's doing.
            if (previous.contains(r) && !c.sent.contains(request))
                continue;
            sent.append(request);
        }
        // Kept whole, re-sends included, so that the next row can tell them apart from its own
        // requests.
        previous = all;
        EXPECT_EQ(sent, c.sent);
        // An empty warning text means the row must log no warning at all.
        if (*c.warning) {
            ASSERT_EQ(log.warnings().size(), 1);
            EXPECT_TRUE(log.warnings()[0].contains(QLatin1String(c.warning))) << log.warnings()[0].toStdString();
        } else {
            EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();
        }
    }
    // The state after all rows: preamp 2 is stored as 1, pll is kept though no request was sent
    // for it, and 133 is kept as 5.
    EXPECT_EQ(control->param(), json(R"({"preamp": 1, "osc": {"0": 19531.25, "1": 7100000}, "lpf": false,
                                         "pll": true, "extCtrl_rx": 5})"));
    EXPECT_NEAR(control->driver()->device()->gain(), 1.0, 1e-12) << "no calibration read yet: 0 dB";
}

// An out-of-range extCtrl, an infinite frequency and receiver index 2 (rxCount is 2) all send
// nothing. The three calls are expected to give exactly two warnings, the first from setExtCtrl,
// and the stored extCtrl_rx stays 0.
TEST_F(FerrowControlTest, DirectSettersGuardTheirValues)
{
    LogCapture log;
    control->setExtCtrl(0x85);
    control->setFrequency(0, std::numeric_limits<double>::infinity());
    control->setFrequency(2, 7e6);
    EXPECT_TRUE(sentSince(0).isEmpty());
    ASSERT_EQ(log.warnings().size(), 2);
    EXPECT_EQ(log.warnings()[0], "void FerrowControl::setExtCtrl(quint8) Error value ExtCtrl: 133");
    EXPECT_EQ(control->param()["extCtrl_rx"].toInt(), 0);
}

TEST_F(FerrowControlTest, StartSendsStoredSettingsAfterTheStartRequest)
{
    control->setParam(json(R"({"FerrowDDC": {"preamp": 0, "osc": {"0": 7050000, "1": 14200000},
                                              "extCtrl_rx": 9, "front_end": 17, "lpf": false}})"));
    // Six settings give six requests; the pause lets their replies arrive before the Start's
    // requests are counted.
    ASSERT_TRUE(receiver.waitForRequests(6, 3000));
    QThread::msleep(40);
    const int first = receiver.requests().size();
    // Rate index 2 picks 156250 from sampleRates, which is the rate the engine must receive.
    control->start(2, 2);
    EXPECT_TRUE(control->isStart());
    EXPECT_EQ(engine.rateReceiver(), -1);
    EXPECT_EQ(engine.rate(), 156250.0);
    EXPECT_EQ(engine.opens(), 1);
    // Re-sends aside, each part of the sequence is made of different requests.
    QThread::msleep(60);
    QList<QByteArray> all;
    for (const auto& r : receiver.requests().mid(first))
        all.append(r.data);
    int startAt = 0;
    // Finds the first Start request (code 0x01); if none came, startAt equals the size and the
    // assertion below fails.
    while (startAt < all.size() && code(all[startAt]) != 0x01)
        ++startAt;
    // Late re-sends of the settings made before may come in between: what matters is
    // that the start's own steps come before the Start request and every stored
    // setting after it.
    auto valueOf = [](const QByteArray& r) {
        // Frequency requests carry an 8-byte value, the rest 4 bytes; a request too short for its
        // value counts as 0.
        const int size = code(r) == 0x08 ? 8 : 4;
        return QPair<int, quint64>{code(r), r.size() >= 18 + size ? get(r, 18, size) : 0};
    };
    const QList<QPair<int, quint64>> before = {{0x0E, 0}, {0x05, 0}, {0x1B, 1}};
    int next = 0;
    // Matches before as an ordered subsequence. next moves on only on a match, so re-sends in
    // between are skipped, but a wrong order leaves next short of the full count.
    for (int i = 0; i < startAt && next < before.size(); ++i)
        next += valueOf(all[i]) == before[next];
    EXPECT_EQ(next, before.size());
    QList<QPair<int, quint64>> after;
    for (int i = startAt + 1; i < all.size(); ++i)
        after.append(valueOf(all[i]));
    // Stored frequencies go out times ten, so 7050000 is sent as 70500000.
    for (const auto& setting : QList<QPair<int, quint64>>{
             {0x1B, 0}, {0x05, 0}, {0x08, 70500000}, {0x08, 142000000}, {0x07, 9}, {0x29, 17}})
        EXPECT_TRUE(after.contains(setting)) << setting.first << " " << setting.second;
    ASSERT_LT(startAt, all.size());
    const QByteArray& s = all[startAt];
    EXPECT_EQ(get(s, 54, 2), 2u);
    EXPECT_EQ(get(s, 56, 2), 2u);
    EXPECT_EQ(get(s, 58, 2), 2u);

    control->stop();
    EXPECT_FALSE(control->isStart());
    EXPECT_EQ(engine.closes(), 1);
    // Restarts at rate index 3 (312500). The frequency limits expected after it lie 156250, half
    // that rate, above 0 and below 800000000: 900000000 becomes 799843750 and -5 becomes 156250.
    control->start(3, 1);
    EXPECT_TRUE(control->isStart());
    // The two Starts differ in rate index, so distinct keeps both of them.
    EXPECT_EQ(distinct(receiver.requestsWithCode(0x01)).size(), 2) << "restarted";
    control->setParam(json(R"({"FerrowDDC": {"osc": {"1": 900000000}}})"));
    EXPECT_EQ(control->param()["osc"].toObject()["1"].toDouble(), 799843750.0);
    control->setParam(json(R"({"FerrowDDC": {"osc": {"1": -5}}})"));
    EXPECT_EQ(control->param()["osc"].toObject()["1"].toDouble(), 156250.0);
}

TEST_F(FerrowControlTest, OpenMakesANewCommandLayer)
{
    FerrowDriver* first = control->driver();
    // Opening again replaces the driver object rather than reusing it.
    ASSERT_TRUE(control->open());
    EXPECT_NE(control->driver(), first);
    EXPECT_TRUE(control->driver()->isOpen());
    control->close();
    EXPECT_FALSE(control->isOpen());
    EXPECT_FALSE(control->driver()->isOpen());
    EXPECT_EQ(engine.closes(), 2) << "each command layer closes the engine as it closes";
}

TEST_F(FerrowControlTest, CloseDuringAStartEndsItPromptly)
{
    receiver.setScript({}); // silent: the start would wait about 400 ms
    // start runs on its own thread because, with no answers, it blocks; close from this thread
    // must cut it short.
    QThread* worker = QThread::create([this] { control->start(0, 1); });
    worker->start();
    ASSERT_TRUE(receiver.waitForRequests(1, 1000));
    QElapsedTimer t;
    t.start();
    control->close();
    ASSERT_TRUE(worker->wait(3000));
    delete worker;
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_LT(receiver.requests().size(), 12) << "calibration and Start were not both sent six times";
    // As with an unanswered Start in the driver, the started flag stays set after the wait is cut
    // short.
    EXPECT_TRUE(control->isStart());
    EXPECT_FALSE(control->isOpen());
}

TEST_F(FerrowControlTest, StopDuringAStartWaitsForIt)
{
    receiver.setScript({});
    QThread* worker = QThread::create([this] { control->start(1, 1); });
    worker->start();
    ASSERT_TRUE(receiver.waitForRequests(1, 1000));
    // From here on requests are answered, so the stop's own request gets its reply.
    receiver.setScript(FakeReceiver::echo);
    control->stop();
    ASSERT_TRUE(worker->wait(3000));
    delete worker;
    EXPECT_FALSE(control->isStart()) << "the stop came second";
    EXPECT_EQ(distinct(receiver.requestsWithCode(0x02)).size(), 1);
}

TEST_F(FerrowControlTest, DestroyedWhileStartedSendsNoStop)
{
    // Resetting the unique_ptr destroys a started control; within the next 50 ms no Stop request
    // (code 0x02) may arrive.
    control->start(0, 1);
    ASSERT_TRUE(control->isStart());
    control.reset();
    QThread::msleep(50);
    EXPECT_TRUE(receiver.requestsWithCode(0x02).isEmpty());
}

TEST(FerrowControlClosedTest, StartWithoutALinkOnlySetsTheRate)
{
    const std::uint16_t port = UdpPeer::freePort();
    // Binding the port without sharing makes the control's open fail.
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));
    FakeEngine engine;
    FerrowControl control(ddc(port));
    control.setDsp(engine);
    EXPECT_FALSE(control.open());
    // Without a link, start only records the started state and gives the engine the rate of index
    // 3; the engine is never opened.
    control.start(3, 1);
    EXPECT_TRUE(control.isStart());
    EXPECT_EQ(engine.rate(), 312500.0);
    EXPECT_EQ(engine.opens(), 0);
}

TEST(FerrowControlClosedTest, SettingsBeforeOpenAreOnlyStored)
{
    FerrowControl control(ddc(50001));
    // Before open the settings are only stored, but still clamped: 10.0 becomes 19531.25, half of
    // the first rate 39062.5. information then reports failure through ok.
    control.setParam(json(R"({"FerrowDDC": {"preamp": 0, "osc": {"0": 10.0}, "front_end": 4}})"));
    EXPECT_EQ(control.param()["preamp"].toInt(), 0);
    EXPECT_EQ(control.param()["osc"].toObject()["0"].toDouble(), 19531.25);
    bool ok = true;
    control.information(ok);
    EXPECT_FALSE(ok);
}

TEST_F(FerrowControlTest, InformationRecord)
{
    // A 36-byte record whose bytes hold their own indexes, with bytes 24 and 25 and the four bytes
    // from 20 overwritten, so each expected field can be checked against its position.
    QByteArray record;
    for (int i = 0; i < 36; ++i)
        record.append(static_cast<char>(i));
    record[24] = 0x00;
    record[25] = 0x05;
    put(record, 20, 7, 4);
    // Every request is answered with an empty reply of its code followed by the record.
    receiver.setScript([record](const QByteArray& request, int) { return QList<QByteArray>{reply(code(request)) + record}; });
    bool ok = false;
    const FerrowInformation info = control->information(ok);
    ASSERT_TRUE(ok);
    // Model and serial are expected from the configured receiver; head, middle and tail are slices
    // of the record.
    EXPECT_EQ(info.model, "FerrowDDC");
    EXPECT_EQ(info.serial, "KRV01000500007");
    EXPECT_EQ(info.serialText, "KRV01000500007");
    EXPECT_EQ(info.head, record.left(12));
    EXPECT_EQ(info.middle, record.mid(16, 4));
    EXPECT_EQ(info.tail, record.mid(28, 8));
}
