#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QtEndian>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "client.h"
#include "clientfakes.h"
#include "cmdparser.h"
#include "logcapture.h"
#include "qtprinters.h"
#include "streamframeheader.h"
#include "tcpqueue.h"

namespace {

// The remote end of one connection: a Qt WebSocket in the test's thread.
struct Peer {
    Peer()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& t) { texts << t; });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& b) { frames << b; });
    }
    QStringList textsStartingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& t : texts) {
            if (t.startsWith(prefix))
                out << t;
        }
        return out;
    }
    QWebSocket socket;
    QStringList texts;
    QList<QByteArray> frames;
};

QStringList warnings()
{
    QStringList out;
    for (const LogCapture::Record& r : LogCapture::records()) {
        if (r.type == QtWarningMsg)
            out << r.text;
    }
    return out;
}

StreamFrameHeader headerOf(const QByteArray& frame)
{
    StreamFrameHeader header;
    StreamFrameHeader::read(reinterpret_cast<const uchar*>(frame.constData()), frame.size(), header);
    return header;
}

QByteArray txFrame(quint8 type, quint8 compressed, quint8 fixed, quint16 sequence, quint16 length, const QByteArray& payload)
{
    QByteArray frame(18, '\0');
    frame[0] = static_cast<char>(type);
    frame[3] = static_cast<char>(compressed);
    frame[5] = static_cast<char>(fixed);
    qToLittleEndian<quint16>(sequence, frame.data() + 6);
    qToLittleEndian<quint16>(length, frame.data() + 16);
    return frame + payload;
}

// A peer that completes the handshake and then reads nothing more; its small receive
// window keeps the system's buffers from hiding the backlog.
struct StalledPeer {
    bool connect(quint16 port, int receiveBuffer = 4096)
    {
        if (receiveBuffer > 0)
            socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBuffer);
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(3000))
            return false;
        socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        return true;
    }
    bool answered()
    {
        head += socket.readAll();
        return head.contains("\r\n\r\n");
    }
    void stall() { socket.setReadBufferSize(1); }
    QTcpSocket socket;
    QByteArray head;
};

class ClientTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(QHostAddress::LocalHost)); }
    void TearDown() override
    {
        clients.clear();
        peers.clear();
    }

    // A client for a new connection, handshake completed.
    Client* connectClient(Peer& peer)
    {
        const int before = server.descriptors.size();
        peer.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        if (!QTest::qWaitFor([&] { return server.descriptors.size() > before; }, 5000))
            return nullptr;
        channel = new FakeChannel;
        clients.emplace_back(new Client(server.descriptors.last(), bridge, *channel));
        Client* client = clients.back().get();
        if (!QTest::qWaitFor([&] { return peer.socket.state() == QAbstractSocket::ConnectedState && client->isHandshakeDone(); }, 5000))
            return nullptr;
        return client;
    }

    // A client for a raw peer's connection, handshake completed.
    Client* connectRaw(StalledPeer& peer, int receiveBuffer = 4096)
    {
        if (!peer.connect(server.serverPort(), receiveBuffer)
            || !QTest::qWaitFor([&] { return !server.descriptors.isEmpty(); }, 3000))
            return nullptr;
        channel = new FakeChannel;
        clients.emplace_back(new Client(server.descriptors.last(), bridge, *channel));
        Client* client = clients.back().get();
        if (!QTest::qWaitFor([&] { return client->isHandshakeDone() && peer.answered(); }, 3000))
            return nullptr;
        return client;
    }

    Client* connected()
    {
        peers.emplace_back(new Peer);
        return connectClient(*peers.back());
    }
    Peer& peer() { return *peers.back(); }
    FakeCore* audioCore(Client* client) { return static_cast<FakeCore*>(client->audioCore()); }
    // Lets queued texts and frames cross the socket.
    void settle(int ms = 150) { QTest::qWait(ms); }

    FakeBridge bridge;
    DescriptorServer server;
    FakeChannel* channel = nullptr;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(ClientTest, AnswersTheHandshakeAsSdrServerWithTwoCodecCores)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->audioCore(), nullptr);
    ASSERT_NE(client->iqCore(), nullptr);
    EXPECT_FALSE(client->audioCore()->enable()) << "audio starts as PCM";
    EXPECT_TRUE(client->iqCore()->enable());
    EXPECT_EQ(static_cast<FakeCore*>(client->iqCore())->paramList(), QStringList{R"({"Opus":{"Bitrate":200000}})"});
}

TEST_F(ClientTest, CodecListAndCaseSensitiveCodecSelection)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    peer().socket.sendTextMessage(QStringLiteral("codecs;"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer().texts.size() >= 2; }, 3000));
    EXPECT_EQ(peer().texts, (QStringList{"codec:NoCodec,lossless;", "codec:Opus,losy;"}));

    const struct {
        const char* command;
        bool enabled;
    } steps[] = {{"use_codec:opus;", false}, {"use_codec:Opus;", true}, {"use_codec:Other;", true},
        {"use_codec:NoCodec;", false}};
    for (const auto& step : steps) {
        peer().socket.sendTextMessage(QString::fromLatin1(step.command));
        (void)QTest::qWaitFor([&] { return client->audioCore()->enable() == step.enabled; }, 1000);
        EXPECT_EQ(client->audioCore()->enable(), step.enabled) << step.command;
    }
}

TEST_F(ClientTest, AudioSettingsReachTheAudioCore)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    LogCapture log;
    peer().socket.sendTextMessage(QStringLiteral("audio_bitrate:32000;audio_channels:3;audio_channels:2;audio_channels:1;"));
    settle();
    EXPECT_EQ(audioCore(client)->paramList(),
        (QStringList{R"({"Opus":{"Bitrate":32000}})", R"({"Opus":{"Channels":1}})"}));
    EXPECT_EQ(client->audioChannels(), 1);
    EXPECT_EQ(warnings(), QStringList{"void Client::onAudioChannels(int) Wrong value audio channels: 3"});
}

TEST_F(ClientTest, SpectrumPeriodAndSizeAreBounded)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    const struct {
        const char* command;
        int period;
        int bins;
    } steps[] = {{"fps:25;", 40, 2048}, {"fps:1000;", 16, 2048}, {"fps:1;", 200, 2048}, {"fps:0;", 200, 2048},
        {"fps:-5;", 16, 2048}, {"spectr:50;", 16, 100}, {"spectr:20000;", 16, 16384}, {"spectr:4096;", 16, 4096}};
    for (const auto& step : steps) {
        peer().socket.sendTextMessage(QString::fromLatin1(step.command));
        (void)QTest::qWaitFor(
            [&] { return client->spectrumPeriod() == step.period && client->spectrumSize() == step.bins; }, 1000);
        EXPECT_EQ(client->spectrumPeriod(), step.period) << step.command;
        EXPECT_EQ(client->spectrumSize(), step.bins) << step.command;
    }
}

TEST_F(ClientTest, DeviceListGoesToTheAskerAndNamesToEveryConnectedClient)
{
    bridge.controlObject.setList(QStringLiteral("device:Fake,A1,127.0.0.1,1;device_end;"));
    ASSERT_NE(connected(), nullptr);
    Peer& first = peer();
    ASSERT_NE(connected(), nullptr);
    Peer& second = peer();

    first.socket.sendTextMessage(QStringLiteral("devices;"));
    settle();
    EXPECT_EQ(first.texts, QStringList{"device:Fake,A1,127.0.0.1,1;device_end;"}) << "no names: only the list";

    bridge.setDevicesName(QJsonObject{{"B2", "Right"}, {"A1", "Left"}});
    settle();
    first.texts.clear();
    second.texts.clear();
    first.socket.sendTextMessage(QStringLiteral("devices;"));
    settle();
    EXPECT_EQ(first.texts, (QStringList{"device:Fake,A1,127.0.0.1,1;device_end;", "devs_names:A1_Left,B2_Right;"}));
    EXPECT_EQ(second.texts, QStringList{"devs_names:A1_Left,B2_Right;"});
}

TEST_F(ClientTest, PongsAreAnsweredAndTuneTheTransmitBuffering)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    const auto pong = [&](quint64 ms) {
        QMetaObject::invokeMethod(client, "onPong", Q_ARG(quint64, ms), Q_ARG(QByteArray, QByteArray()));
    };
    pong(150);
    settle();
    EXPECT_EQ(peer().textsStartingWith("pong:"), QStringList{"pong:150;"});

    for (int i = 1; i < 30; ++i)
        pong(i <= 5 ? 320 : 40);
    EXPECT_TRUE(channel->callList().contains("setTxBuffering 400")) << channel->callList().join(", ").toStdString();
    for (int i = 0; i < 30; ++i)
        pong(i < 3 ? 320 : 40);
    EXPECT_EQ(channel->callList().filter("setTxBuffering").last(), "setTxBuffering 100");
}

TEST_F(ClientTest, SmeterReportsThePeakOnceEvery100Ms)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    // Start a fresh 100 ms window.
    QTest::qWait(110);
    client->setSmeter(-150.0);
    client->setSmeter(-80.0);
    client->setSmeter(-60.0);
    client->setSmeter(std::numeric_limits<double>::quiet_NaN());
    client->setSmeter(-70.0);
    QTest::qWait(110);
    client->setSmeter(-100.0);
    QTest::qWait(110);
    client->setSmeter(-120.0);
    settle();
    EXPECT_EQ(peer().textsStartingWith("smeter:"), (QStringList{"smeter:-140.0;", "smeter:-60.0;", "smeter:-120.0;"}));
}

TEST_F(ClientTest, TransmitSwitchEmptiesTheTransmitBufferOnlyWhenSwitchingOn)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    QSignalSpy tx(client, &Client::txChanged);
    peer().socket.sendTextMessage(QStringLiteral("tx:1,7100000;"));
    ASSERT_TRUE(tx.wait(3000));
    EXPECT_EQ(channel->callList().filter("clearTx").size(), 1);
    EXPECT_EQ(tx.last(), (QList<QVariant>{true, 7100000.0}));
    peer().socket.sendTextMessage(QStringLiteral("tx:0;"));
    ASSERT_TRUE(tx.wait(3000));
    EXPECT_EQ(tx.last(), (QList<QVariant>{false, 0.0}));
    EXPECT_EQ(channel->callList().filter("clearTx").size(), 1);
}

// A client that answers no pings may close nothing: no transmitter, no key, no paddle.
// Whatever opens one passes, so a key closed just before it fell silent still opens.
TEST_F(ClientTest, ASilentClientMayOpenButNotCloseAKeyOrATransmitter)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    QSignalSpy keying(client, &Client::cwKeyerChanged);
    QSignalSpy tx(client, &Client::txChanged);
    QSignalSpy tone(client, &Client::txToneChanged);
    ASSERT_TRUE(QMetaObject::invokeMethod(client, "onSilent"));
    ASSERT_TRUE(client->isSilent());

    const struct {
        const char* message;
        bool passes;
    } table[] = {
        {"rm_cw=0_2_1_1", false}, // key down
        {"rm_cw=5_0_1_0", false}, // dash paddle pressed
        {"rm_cw=5_1_1_0", false}, // dot paddle pressed
        {"rm_cw=5_2_0_0", true}, // key up
        {"rm_cw=5_0_0_1", true}, // dash paddle released
        {"rm_cw=5_1_0_0", true}, // dot paddle released
        {"rm_cw=5_2", true}, // no state: open
    };
    for (const auto& row : table) {
        keying.clear();
        emit client->parser()->cwKeyerMessage(QString::fromLatin1(row.message));
        EXPECT_EQ(keying.size(), row.passes ? 1 : 0) << row.message;
    }
    peer().socket.sendTextMessage(QStringLiteral("tx:1;tx_tone:1;tx:0;tx_tone:0;"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tx.size() + tone.size() >= 2; }, 3000));
    settle();
    EXPECT_EQ(tx.size(), 1);
    EXPECT_EQ(tone.size(), 1);
    EXPECT_FALSE(tx.last().at(0).toBool());
    EXPECT_FALSE(tone.last().at(0).toBool());
    EXPECT_EQ(peer().texts.count(QStringLiteral("tx_error;")), 2) << "the two switch-ons";
}

TEST_F(ClientTest, ParserSettingsReachTheDspChannel)
{
    ASSERT_NE(connected(), nullptr);
    peer().socket.sendTextMessage(
        QStringLiteral("volume:-6;mod:4;agc_gain:80;agc_mode:3;filter:-2700,-50;heterodyne:1500;anf:1;"));
    settle();
    EXPECT_EQ(channel->callList(), (QStringList{"setVolume -6", "setModulation 4", "setAgcGainMaximum 80",
        "setAgcMode 3", "setFilter -2700 -50", "setHeterodyne 1500", "setAnfEnable 1"}));
}

TEST_F(ClientTest, PcmFramesCarryExactBytesAndAWrappingSequence)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    client->setRx(0);
    Complex sample{0.5, -0.25};
    client->setAudio(&sample, 1);
    peer().socket.sendTextMessage(QStringLiteral("audio_channels:1;"));
    settle();
    client->setAudio(&sample, 1);
    settle();
    ASSERT_EQ(peer().frames.size(), 2);
    EXPECT_EQ(peer().frames[0], QByteArray::fromHex("020000000204000000000000000000000400" "FF3F01E0"));
    EXPECT_EQ(peer().frames[1], QByteArray::fromHex("020000000104010000000000000000000200" "FF3F"));

    for (int i = 2; i < 65537; ++i)
        client->setAudio(&sample, 1);
    EXPECT_EQ(client->audioSequence(), 1) << "65537 frames: the counter wrapped once";
}

TEST_F(ClientTest, APcmBlockTooLargeForOneFrameIsSplit)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    std::vector<Complex> block(20000, Complex{0.1, 0.2});
    client->setAudio(block.data(), 20000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer().frames.size() >= 2; }, 3000));
    ASSERT_EQ(peer().frames.size(), 2);
    const StreamFrameHeader a = headerOf(peer().frames[0]);
    const StreamFrameHeader b = headerOf(peer().frames[1]);
    EXPECT_EQ(a.length, 16383 * 4);
    EXPECT_EQ(b.length, (20000 - 16383) * 4);
    EXPECT_EQ(a.sequence, 0);
    EXPECT_EQ(b.sequence, 1);
    EXPECT_EQ(peer().frames[0].size(), 18 + 16383 * 4);
}

TEST_F(ClientTest, OpusFramesLeaveEvery480SamplesAndFailedEncodesSendNothing)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    client->setRx(0);
    peer().socket.sendTextMessage(QStringLiteral("use_codec:Opus;"));
    settle();
    std::vector<Complex> block(48, Complex{0.1, 0.1});
    for (int i = 0; i < 10; ++i)
        client->setAudio(block.data(), 48);
    settle();
    EXPECT_TRUE(peer().frames.isEmpty()) << "480 queued samples wait for more";
    client->setAudio(block.data(), 48);
    settle();
    ASSERT_EQ(peer().frames.size(), 1);
    EXPECT_EQ(peer().frames[0], QByteArray::fromHex("020000010204000000000000000000000300" "A5A5A5"));

    // Does not fit the 16384-sample queue: dropped whole.
    std::vector<Complex> huge(20000, Complex{0.1, 0.1});
    const int encodesBefore = audioCore(client)->encodes;
    client->setAudio(huge.data(), 20000);
    EXPECT_EQ(audioCore(client)->encodes, encodesBefore);

    audioCore(client)->packetBytes = 0;
    for (int i = 0; i < 10; ++i)
        client->setAudio(block.data(), 48);
    settle();
    EXPECT_EQ(peer().frames.size(), 1);
    EXPECT_EQ(client->audioSequence(), 1) << "no frame built from a failed encode";
}

TEST_F(ClientTest, WithoutCodecCoresAudioStaysPcmWithOneWarning)
{
    bridge.codecs.withCores = false;
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    client->setAttached(true);
    LogCapture log;
    Complex sample{0.5, 0.5};
    for (int i = 0; i < 5; ++i)
        client->setAudio(&sample, 1);
    peer().socket.sendTextMessage(QStringLiteral("use_codec:Opus;audio_bitrate:1000;codecs;"));
    peer().socket.sendBinaryMessage(txFrame(2, 1, 2, 0, 3, "abc"));
    settle();
    EXPECT_EQ(peer().frames.size(), 5);
    EXPECT_EQ(headerOf(peer().frames[0]).compressed, 0);
    EXPECT_EQ(peer().texts, QStringList{"codec:NoCodec,lossless;"});
    ASSERT_EQ(warnings().size(), 2) << "once for audio, once for the transmit frame";
    EXPECT_EQ(warnings().first(), "virtual void Client::setAudio(Complex*, int) pCodec is nullptr");
}

TEST_F(ClientTest, SpectrumFramesAreCompressedReducedAndRateLimited)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    client->setRx(0);
    std::vector<float> spectrum(16384);
    for (int i = 0; i < 16384; ++i)
        spectrum[static_cast<size_t>(i)] = i % 8 == 5 ? -20.4f : -120.0f;
    QTest::qWait(20);
    client->setSpectrumRx(spectrum.data(), 16384);
    // The values are copied at hand-over: what the binding writes next is not sent.
    std::fill(spectrum.begin(), spectrum.end(), 0.0f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer().frames.isEmpty(); }, 3000));
    const QByteArray frame = peer().frames[0];
    ASSERT_EQ(frame.size(), 18 + 2048);
    EXPECT_EQ(frame.left(18), QByteArray::fromHex("000000000000000000000000000000000008"));
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(static_cast<signed char>(frame[18 + i]), 10) << i; // peak of 8: -20 dB

    // A second spectrum 10 ms later falls inside the 16 ms period (unless a busy machine
    // let more than the period pass between the two).
    QElapsedTimer gap;
    gap.start();
    client->setSpectrumRx(spectrum.data(), 16384);
    settle(0);
    QTest::qWait(10);
    client->setSpectrumRx(spectrum.data(), 16384);
    const bool withinPeriod = gap.elapsed() < 16;
    settle(0);
    QTest::qWait(60);
    client->setSpectrumRx(spectrum.data(), 16384);
    settle();
    EXPECT_GE(peer().frames.size(), 2);
    if (withinPeriod)
        EXPECT_LE(peer().frames.size(), 3);
    EXPECT_EQ(static_cast<signed char>(peer().frames.last()[18]), 30) << "the newest spectrum";
}

TEST_F(ClientTest, TransmitFramesAreCheckedBeforeDecoding)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    client->setAttached(true);
    LogCapture log;
    const QByteArray packet("\x11\x22\x33", 3);
    const struct {
        const char* name;
        QByteArray frame;
        bool decoded;
    } cases[] = {
        {"17 bytes", txFrame(2, 1, 2, 0, 0, {}).left(17), false},
        {"type 1", txFrame(1, 1, 2, 0, 3, packet), false},
        {"byte 5 is 4", txFrame(2, 1, 4, 0, 3, packet), false},
        {"sequence 1", txFrame(2, 1, 2, 1, 3, packet), false},
        {"compressed 0", txFrame(2, 0, 2, 0, 3, packet), false},
        {"length 0", txFrame(2, 1, 2, 0, 0, packet), false},
        {"length past the message", txFrame(2, 1, 2, 0, 4, packet), false},
        {"length 65535 of 3", txFrame(2, 1, 2, 0, 65535, packet), false},
        {"valid", txFrame(2, 1, 2, 0, 3, packet), true},
        {"valid, shorter than what follows", txFrame(2, 1, 2, 0, 2, packet), true},
    };
    QList<QByteArray> expected;
    for (const auto& c : cases) {
        peer().socket.sendBinaryMessage(c.frame);
        if (c.decoded)
            expected << c.frame.mid(18, qFromLittleEndian<quint16>(c.frame.constData() + 16));
    }
    // Frames are taken in order: once the last one is decoded, all have been looked at.
    const QByteArray last("\x44", 1);
    peer().socket.sendBinaryMessage(txFrame(2, 1, 2, 0, 1, last));
    expected << last;
    ASSERT_TRUE(QTest::qWaitFor([&] { return audioCore(client)->decodedPackets().size() >= expected.size(); }, 3000));
    EXPECT_EQ(audioCore(client)->decodedPackets(), expected);
    EXPECT_EQ(audioCore(client)->decodedPackets().at(1), packet.left(2));
    EXPECT_EQ(channel->writtenSamples().size(), 3 * 480u);
    EXPECT_EQ(warnings().size(), 1) << "bad lengths are reported at most once a second";

    peer().socket.sendBinaryMessage(txFrame(2, 1, 2, 0, 1, QByteArray("\xFF", 1)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return audioCore(client)->decodedPackets().size() > expected.size(); }, 3000));
    EXPECT_EQ(channel->writtenSamples().size(), 3 * 480u) << "an undecodable packet writes nothing";
}

// "tx:1;" empties the transmit buffer: audio that arrived behind it, even in the same
// read, is written after that.
TEST_F(ClientTest, TextAndBinaryFramesAreHandledInArrivalOrder)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    client->setAttached(true);
    const QByteArray frame = txFrame(2, 1, 2, 0, 1, QByteArray("\x11", 1));
    QSignalSpy tx(client, &Client::txChanged);
    QStringList expected;
    for (int run = 0; run < 5; ++run) {
        // Nothing leaves before the event loop runs: all four go out in one write.
        peer().socket.sendTextMessage(QStringLiteral("tx:1;"));
        peer().socket.sendBinaryMessage(frame);
        peer().socket.sendBinaryMessage(frame);
        peer().socket.sendTextMessage(QStringLiteral("tx:0;"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return tx.size() == 2 * (run + 1); }, 3000));
        expected << "clearTx" << "writeToDst 480" << "writeToDst 480";
    }
    QStringList order;
    for (const QString& call : channel->callList()) {
        if (call == "clearTx" || call.startsWith("writeToDst"))
            order << call;
    }
    EXPECT_EQ(order, expected);
    QStringList switches;
    for (const QList<QVariant>& args : tx)
        switches << args.at(0).toString();
    EXPECT_EQ(switches.join(' '), "true false true false true false true false true false");
}

TEST_F(ClientTest, TransmitAudioOfAClientWithoutDeviceIsDroppedCountedAndReportedOnceASecond)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    LogCapture log;
    const QByteArray frame = txFrame(2, 1, 2, 0, 1, QByteArray("\x11", 1));
    for (int i = 0; i < 20; ++i)
        peer().socket.sendBinaryMessage(frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->txFramesDropped() == 20; }, 3000));
    EXPECT_TRUE(audioCore(client)->decodedPackets().isEmpty());
    EXPECT_TRUE(channel->writtenSamples().empty());
    EXPECT_EQ(warnings().size(), 1);

    // Attached, then detached again (a "stop"): the same.
    client->setAttached(true);
    peer().socket.sendBinaryMessage(frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel->writtenSamples().size() == 480u; }, 3000));
    client->setAttached(false);
    peer().socket.sendBinaryMessage(frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->txFramesDropped() == 21; }, 3000));
    EXPECT_EQ(channel->writtenSamples().size(), 480u);
}

TEST_F(ClientTest, IqStreamSendsEveryWholeBlockWhileSwitchedOnAndDrainsTheTapOtherwise)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    client->setRx(0);
    client->open();
    EXPECT_TRUE(channel->opened);
    channel->feedIq(960 + 100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel->iqBuffer()->readCount() == 100; }, 3000));
    settle();
    EXPECT_TRUE(peer().frames.isEmpty());

    peer().socket.sendTextMessage(QStringLiteral("stream_iq:1;"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->isIqStreaming(); }, 3000));
    channel->feedIq(860);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer().frames.size() >= 2; }, 3000));
    settle();
    ASSERT_EQ(peer().frames.size(), 2) << "both blocks of one tick";
    EXPECT_EQ(peer().frames[0], QByteArray::fromHex("010000000204000000000000000000000300" "A6A6A6"));

    // A packet of one byte is not sent.
    static_cast<FakeCore*>(client->iqCore())->packetBytes = 1;
    channel->feedIq(480);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel->iqBuffer()->readCount() == 0; }, 3000));
    settle();
    EXPECT_EQ(peer().frames.size(), 2);
}

TEST_F(ClientTest, CloseEndsTheConnectionWithCodeNormal)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    QSignalSpy gone(client, &Client::disconnected);
    std::thread other([client] { client->close(); });
    other.join();
    ASSERT_TRUE(gone.wait(3000));
    EXPECT_EQ(peer().socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_FALSE(channel->opened);
    EXPECT_EQ(client->parser(), nullptr);
}

TEST_F(ClientTest, AFailedHandshakeFreesTheClient)
{
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.descriptors.isEmpty(); }, 3000));
    channel = new FakeChannel;
    clients.emplace_back(new Client(server.descriptors.last(), bridge, *channel));
    QSignalSpy gone(clients.back().get(), &Client::disconnected);
    raw.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gone.wait(3000));
    EXPECT_FALSE(clients.back()->isHandshakeDone());
    EXPECT_TRUE(QTest::qWaitFor([&] { return raw.state() == QAbstractSocket::UnconnectedState; }, 3000));
}


// Audio offered at 500 kB/s to a reader that stopped: what the socket and the system
// hold for it stays near what the client hands over at a time, the audio waits in the
// client's queue until it is thinned and dropped, counted and reported at most
// once a second, and the connection stays open.
TEST_F(ClientTest, AStalledReaderHoldsLittleInTheSocketAndStaysConnected)
{
    StalledPeer peer;
    Client* client = connectRaw(peer);
    ASSERT_NE(client, nullptr);
    peer.stall();
    QSignalSpy gone(client, &Client::disconnected);
    LogCapture log;

    std::vector<Complex> block(1250, Complex{0.1, 0.2}); // 5 kB of PCM
    QElapsedTimer clock;
    clock.start();
    qint64 highest = 0;
    qint64 queued = 0;
    while (clock.elapsed() < 4500) {
        client->setAudio(block.data(), int(block.size()));
        QTest::qWait(10);
        highest = std::max(highest, client->backlog());
        queued = std::max(queued, client->queuedStreamBytes());
    }
    EXPECT_GT(client->droppedFrames(), 0u);
    EXPECT_EQ(gone.count(), 0);
    const int dropLines = warnings().filter("Slow reader, stream frames dropped: audio").size();
    EXPECT_GE(dropLines, 1);
    EXPECT_LE(dropLines, 4) << "at most once a second";

    // What the peer's buffers took before it stopped, and the little handed over since.
    EXPECT_LT(highest, 200 * 1000);
    const qint64 deadlineWorth = 500 * StreamScheduler::AudioDeadlineMs;
    EXPECT_LE(queued, deadlineWorth * 12 / 10) << "the deadline bounds what waits";
}

// A peer that takes the bytes of its connection at a pace the test sets and splits
// them into WebSocket frames.
struct PacedPeer : StalledPeer {
    // After the handshake: from now on at most what take() asks for is read.
    void begin()
    {
        socket.setReadBufferSize(4096);
        buffer = head.mid(head.indexOf("\r\n\r\n") + 4);
    }
    // Reads up to n bytes; the text frames completed by them.
    QStringList take(qint64 n)
    {
        buffer += socket.read(n);
        QStringList texts;
        while (buffer.size() >= 2) {
            const auto* b = reinterpret_cast<const uchar*>(buffer.constData());
            qint64 length = b[1] & 0x7F;
            int offset = 2;
            if (length == 126) {
                if (buffer.size() < 4)
                    break;
                length = qFromBigEndian<quint16>(b + 2);
                offset = 4;
            } else if (length == 127) {
                if (buffer.size() < 10)
                    break;
                length = static_cast<qint64>(qFromBigEndian<quint64>(b + 2));
                offset = 10;
            }
            if (buffer.size() < offset + length)
                break;
            if ((b[0] & 0x0F) == 0x1)
                texts << QString::fromUtf8(buffer.mid(offset, static_cast<int>(length)));
            else if ((b[0] & 0x0F) == 0x2)
                ++binaries;
            buffer.remove(0, offset + static_cast<int>(length));
        }
        return texts;
    }
    // Reads everything that comes until nothing has for a while, with a worker's tick
    // every millisecond; the texts, each with the number of binary frames that came
    // before it.
    QList<QPair<QString, int>> drain(Client* client)
    {
        QList<QPair<QString, int>> texts;
        QElapsedTimer quiet;
        quiet.start();
        while (quiet.elapsed() < 300) {
            QTest::qWait(1);
            client->process();
            const int before = binaries;
            const QStringList got = take(1 << 20);
            if (!got.isEmpty() || binaries != before)
                quiet.start();
            for (const QString& text : got)
                texts << qMakePair(text, binaries);
        }
        return texts;
    }
    QByteArray buffer;
    int binaries = 0;
};

// Audio offered at 500 kB/s to a peer that takes 150 kB/s: the stream is thinned so
// that a text written at any time leaves within about a second, however much the
// system would hold for the connection. The peer's own receive buffer, filled in
// loopback's large segments, adds most of a second more on its side.
TEST_F(ClientTest, ASlowReaderGetsItsTextsWithinASecond)
{
    PacedPeer peer;
    Client* client = connectRaw(peer, 0);
    ASSERT_NE(client, nullptr);
    peer.begin();
    LogCapture log;

    std::vector<Complex> block(1250, Complex{0.1, 0.2}); // 5 kB of PCM
    QElapsedTimer clock;
    clock.start();
    qint64 taken = 0;
    qint64 nextMark = 0;
    qint64 worst = 0;
    int marks = 0;
    while (clock.elapsed() < 5000) {
        client->setAudio(block.data(), int(block.size()));
        if (clock.elapsed() >= nextMark) {
            client->writeMessage(QStringLiteral("mark:%1;").arg(clock.elapsed()));
            nextMark += 200;
        }
        QTest::qWait(10);
        const qint64 due = clock.elapsed() * 150 - taken;
        taken += due;
        for (const QString& text : peer.take(due)) {
            if (!text.startsWith(QLatin1String("mark:")))
                continue;
            worst = std::max(worst, clock.elapsed() - text.mid(5).chopped(1).toLongLong());
            ++marks;
        }
    }
    // 25 marks go out; those of the last two seconds may still be on their way.
    EXPECT_GE(marks, 15);
    EXPECT_LT(worst, 2000);
    EXPECT_GT(client->droppedFrames(), 0u);
    std::printf("texts reached a peer taking 150 kB/s within %lld ms\n", static_cast<long long>(worst));
}

// Stream frames that wait for a client that has stopped reading: a text written then
// overtakes them, and those of a device stopped meanwhile never go out (nor count as
// a slow reader's).
TEST_F(ClientTest, ATextOvertakesWaitingFramesAndThoseOfAStoppedDeviceNeverGoOut)
{
    PacedPeer peer;
    Client* client = connectRaw(peer, 0);
    ASSERT_NE(client, nullptr);
    peer.begin();
    client->setAttached(true);
    std::vector<Complex> block(100, Complex{0.1, 0.2}); // frames of 418 bytes
    constexpr int Frames = 2000;
    // What the socket, the system and the peer's buffers take before the rest waits.
    constexpr int Buffered = 600;

    for (int i = 0; i < Frames; ++i)
        client->setAudio(block.data(), int(block.size()));
    client->writeMessage(QStringLiteral("mark;"));
    QTest::qWait(50);
    EXPECT_GT(client->queuedStreamBytes(), 0);
    const auto texts = peer.drain(client);
    ASSERT_EQ(texts.size(), 1);
    EXPECT_LT(texts[0].second, Buffered) << "frames ahead of the text";
    // The rest follow it, unless a slow machine kept them past their deadline.
    EXPECT_EQ(quint64(peer.binaries) + client->droppedFrames(), quint64(Frames));
    EXPECT_GT(peer.binaries, texts[0].second);

    const int before = peer.binaries;
    for (int i = 0; i < Frames; ++i)
        client->setAudio(block.data(), int(block.size()));
    QTest::qWait(50);
    ASSERT_GT(client->queuedStreamBytes(), 0);
    const quint64 dropped = client->droppedFrames();
    client->setAttached(false);
    QTest::qWait(50);
    EXPECT_EQ(client->queuedStreamBytes(), 0);
    peer.drain(client);
    EXPECT_LT(peer.binaries - before, Buffered);
    EXPECT_EQ(client->droppedFrames(), dropped);
}

// A client that sends far more than is handled at once, to a client thread that is
// busy now and then (50 ms at a time): the socket takes the flood from the system a
// little at a time, so what waits for its queued call stays small however much the
// system holds for the connection, and every frame is handled in the end.
TEST_F(ClientTest, AFloodIsTakenFromTheSystemNoFasterThanItIsHandled)
{
    StalledPeer peer;
    Client* client = connectRaw(peer, 0);
    ASSERT_NE(client, nullptr);
    QSignalSpy gone(client, &Client::disconnected);

    // Text frames of a harmless command, masked with a zero key as a client's must be.
    const QByteArray payload = QByteArray("fps:30;").repeated(8000);
    QByteArray frame("\x81\xFE", 2);
    frame.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    frame.append(QByteArray(4, '\0')).append(payload);
    const QByteArray flood = frame.repeated(150); // 8.4 MB
    const int fd = int(peer.socket.socketDescriptor());
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (qint64 done = 0; done < flood.size();) {
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, 100);
            const ssize_t n = ::send(fd, flood.constData() + done, size_t(flood.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            done += std::max<ssize_t>(n, 0);
        }
        written = true;
    });

    // Until everything has been sent and taken, and nothing has waited for a while.
    qint64 highest = 0;
    QElapsedTimer clock;
    QElapsedTimer quiet;
    clock.start();
    quiet.start();
    while (clock.elapsed() < 60000 && quiet.elapsed() < 200) {
        QElapsedTimer turn;
        turn.start();
        while (turn.elapsed() < 20) {
            QCoreApplication::processEvents();
            highest = std::max(highest, client->unhandledIncoming());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!written || TcpQueue::unacknowledged(fd) > 0 || client->unhandledIncoming() > 0)
            quiet.start();
    }
    writer.join();
    EXPECT_EQ(client->unhandledIncoming(), 0);
    EXPECT_EQ(gone.count(), 0) << "a flood that is handled in time is no reason to close";
    EXPECT_EQ(client->spectrumPeriod(), 33);
    EXPECT_LE(highest, 2 * (Client::ReadBuffer + Client::MaxIncoming)) << "bytes waiting for their queued call";
}

// Text answers are never dropped, but a backlog past the hard cap closes the
// connection, which then ends through the usual disconnect.
TEST_F(ClientTest, ABacklogPastTheHardCapClosesTheConnection)
{
    StalledPeer peer;
    Client* client = connectRaw(peer);
    ASSERT_NE(client, nullptr);
    peer.stall();
    QSignalSpy gone(client, &Client::disconnected);
    LogCapture log;

    const QString answer(64 * 1024, QLatin1Char('x'));
    for (int i = 0; i < 200; ++i)
        client->writeMessage(answer);
    ASSERT_TRUE(gone.wait(5000));
    EXPECT_LE(client->backlog(), Client::HardBacklog + 2 * answer.size());
    EXPECT_EQ(warnings().filter("Backlog over").size(), 1);
}

// A peer that is gone with a reset: the client's next write, made from inside the DSP
// channel's processing, ends the connection there. The channel is closed once its own
// call has returned, never from inside it.
TEST_F(ClientTest, AConnectionEndingInsideTheChannelsProcessingClosesTheChannelAfterIt)
{
    StalledPeer peer;
    Client* client = connectRaw(peer);
    ASSERT_NE(client, nullptr);
    channel->open(client);
    channel->onProcess = [](ClientAbstract* c) {
        Complex sample{0.5, -0.25};
        for (int i = 0; i < 8; ++i)
            c->setAudio(&sample, 1);
    };
    QSignalSpy gone(client, &Client::disconnected);

    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(int(peer.socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    peer.socket.abort();
    // No event loop meanwhile: the client learns of the reset from its own write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->process();

    EXPECT_EQ(gone.count(), 1);
    EXPECT_FALSE(channel->opened);
    EXPECT_FALSE(channel->callList().contains(QStringLiteral("close while processing")));
}

// A peer that reads loses nothing, even well above the real audio rate.
TEST_F(ClientTest, AReadingPeerGetsEveryFrame)
{
    Client* client = connected();
    ASSERT_NE(client, nullptr);
    std::vector<Complex> block(480, Complex{0.1, 0.2});
    for (int i = 0; i < 1000; ++i) {
        client->setAudio(block.data(), int(block.size()));
        if (i % 10 == 0)
            QTest::qWait(1);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer().frames.size() >= 1000; }, 5000));
    EXPECT_EQ(client->droppedFrames(), 0u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(headerOf(peer().frames[i]).sequence, i);
}

} // namespace
