#include "client.h"

#include <QDebug>
#include <QJsonArray>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "bridgeabstract.h"
#include "clientguard.h"
#include "cmdparser.h"
#include "codeccoreabstract.h"
#include "codecinfo.h"
#include "codecmanagerabstract.h"
#include "connectionlimiter.h"
#include "controlabstract.h"
#include "cwkeyremote.h"
#include "dspchannelabstract.h"
#include "pcmframe.h"
#include "smartbufferevent.h"
#include "spectrumcompress.h"
#include "streamframeheader.h"
#include "tcpqueue.h"

namespace {

constexpr int IqEncodedBytes = 7680;
constexpr int AudioEncodedBytes = 16384;

QJsonObject opusParam(const QString& codec, const char* key, int value)
{
    return QJsonObject{{codec, QJsonObject{{QLatin1String(key), value}}}};
}

} // namespace

Client::Client(qintptr socketDescriptor, BridgeAbstract& bridge, DspChannelAbstract& channel, QObject* parent)
    : ClientAbstract(parent),
      m_descriptor(socketDescriptor),
      m_connectionPlace(ConnectionLimiter::instance().claim(socketDescriptor)),
      m_bridge(bridge),
      m_channel(&channel),
      m_guard(std::make_shared<ClientGuard>(this))
{
    m_lastSpectrum = Clock::now();
    m_lastSmeter = m_lastSpectrum;
    qRegisterMetaType<Real>("Real");
    qRegisterMetaType<SdrHardwareAbstract::AccessType>("SdrHardwareAbstract::AccessType");

    m_parser = new CmdParser(this);

    // Without a codec plug-in there are no cores: audio then leaves as PCM, and
    // everything else that needs a core does nothing.
    m_codecInfo = new CodecInfo(QStringLiteral("Opus"), CodecInfoAbstract::Lossy, this);
    if (CodecManagerAbstract* codecs = m_bridge.codecManager()) {
        m_audioCore = codecs->create(m_codecInfo, this);
        m_iqCore = codecs->create(m_codecInfo, this);
    }
    if (m_iqCore) {
        m_iqCore->setEnable(true);
        m_iqCore->setParam(opusParam(m_codecInfo->name(), "Bitrate", 200000));
    }

    connectParser();
    connect(this, &Client::textMessageChanged, this, &Client::sendMessage, Qt::QueuedConnection);
    connect(this, &Client::spectrumChanged, this, &Client::onSpectrumRx, Qt::QueuedConnection);

    m_streamClock.start();
    // Precise: a client can then tell from the pings' arrival how late they come.
    m_pingTimer.setTimerType(Qt::PreciseTimer);
    m_pingTimer.setInterval(1000);
    m_dropReport.setSingleShot(true);
    m_dropReport.setInterval(DropReportMs);
    connect(&m_dropReport, &QTimer::timeout, this, &Client::reportDrops);
    m_pongWatch.setSingleShot(true);
    m_pongWatch.setTimerType(Qt::PreciseTimer);
    m_pongWatch.setInterval(SilentAfterMs);
    connect(&m_pongWatch, &QTimer::timeout, this, &Client::onSilent);
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &Client::onHandshakeTimeout);

    adopt(socketDescriptor);
}

Client::~Client()
{
    // First: another thread in the middle of a use is waited for, later ones find nobody.
    m_guard->clear();
    close();
    reportDrops();
    // The WebSocket first, then the TCP socket it ran on: nobody else deletes that one.
    // Closing it may report a disconnect, which this half-destroyed client must not hear.
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
    delete m_socket;
    m_socket = nullptr;
    delete m_tcpSocket.data();
    delete m_channel;
    ConnectionLimiter::instance().release(m_connectionPlace);
}

void Client::connectParser()
{
    CmdParser* p = m_parser;
    connect(p, &CmdParser::fpsChanged, this, &Client::onFPS);
    connect(p, &CmdParser::spectrSizeChanged, this, &Client::onSpectrSize);
    connect(p, &CmdParser::codecs, this, &Client::onCodecs);
    connect(p, &CmdParser::codecChanged, this, &Client::onCodec);
    connect(p, &CmdParser::audioBitrateChanged, this, &Client::onAudioBitrate);
    connect(p, &CmdParser::audioChannelsChanged, this, &Client::onAudioChannels);
    connect(p, &CmdParser::devices, this, &Client::onDevices);
    connect(p, &CmdParser::anfChanged, this, &Client::onAnf);
    connect(p, &CmdParser::txChanged, this, &Client::onTx);
    connect(p, &CmdParser::sendStreamIQ, this, &Client::onSendIQ);
    connect(p, &CmdParser::oscChanged, this, &Client::onOsc);

    connect(p, &CmdParser::startChanged, this, &Client::startChanged);
    connect(p, &CmdParser::stopChanged, this, &Client::stopChanged);
    connect(p, &CmdParser::preampChanged, this, &Client::preampChanged);
    connect(p, &CmdParser::lpfChanged, this, &Client::lpfChanged);
    connect(p, &CmdParser::pllChanged, this, &Client::pllChanged);
    connect(p, &CmdParser::extCtrlChanged, this, &Client::extCtrlChanged);
    connect(p, &CmdParser::sampleRateChanged, this, &Client::sampleRateChanged);
    connect(p, &CmdParser::nbChanged, this, &Client::nbChanged);
    connect(p, &CmdParser::txToneChanged, this, &Client::onTxTone);
    connect(p, &CmdParser::cwKeyerMessage, this, &Client::onCwKeyer);
    connect(p, &CmdParser::txDriveChanged, this, &Client::txDriveChanged);
    connect(p, &CmdParser::paChanged, this, &Client::paChanged);
    connect(p, &CmdParser::frontEndChanged, this, &Client::frontEndChanged);

    DspChannelAbstract* c = m_channel;
    connect(p, &CmdParser::volumeChanged, c, &DspChannelAbstract::setVolume);
    connect(p, &CmdParser::modulationChanged, c, &DspChannelAbstract::setModulation);
    connect(p, &CmdParser::agcGainChanged, c, &DspChannelAbstract::setAgcGainMaximum);
    connect(p, &CmdParser::agcModeChanged, c, &DspChannelAbstract::setAgcMode);
    connect(p, &CmdParser::filterChanged, c, &DspChannelAbstract::setFilter);
    connect(p, &CmdParser::heterodyneChanged, c, &DspChannelAbstract::setHeterodyne);
}

// The accepted descriptor becomes this client's WebSocket through a server object that
// never listens. The server takes the TCP socket over; until the handshake completes
// this client watches it, so that a failed or abandoned handshake frees the client.
void Client::adopt(qintptr socketDescriptor)
{
    m_server = new QWebSocketServer(QStringLiteral("SDR Server"), QWebSocketServer::NonSecureMode, this);
    // The client's own timer covers the handshake, so that a client that never
    // completes one is also released.
    m_server->setHandshakeTimeout(-1);
    connect(m_server, &QWebSocketServer::newConnection, this, &Client::onConnect);

    auto socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Descriptor not adopted:" << socketDescriptor << socket->errorString();
        delete socket;
        ::close(static_cast<int>(socketDescriptor));
        QMetaObject::invokeMethod(this, &Client::onHandshakeFailed, Qt::QueuedConnection);
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(ReadBuffer);
    if (!TcpQueue::limitUnsent(socketDescriptor, UnsentLimit))
        qDebug() << Q_FUNC_INFO << "The system's unsent queue is not limited:" << socketDescriptor;
    m_tcpSocket = socket;
    m_handshakeLinks << connect(socket, &QTcpSocket::disconnected, this, &Client::onHandshakeFailed, Qt::QueuedConnection)
                     << connect(socket, &QObject::destroyed, this, &Client::onHandshakeFailed, Qt::QueuedConnection);
    m_server->handleConnection(socket);
    m_handshakeTimer.start(HandshakeTimeoutMs);
}

void Client::onConnect()
{
    if (!m_server->hasPendingConnections())
        return;
    m_socket = m_server->nextPendingConnection();
    m_socket->setParent(this);
    for (const QMetaObject::Connection& link : qAsConst(m_handshakeLinks))
        disconnect(link);
    m_handshakeLinks.clear();
    m_handshakeTimer.stop();
    m_handshakeEnded = true;

    // No frame or message may grow beyond what the largest binary frame needs.
    m_socket->setMaxAllowedIncomingFrameSize(MaxIncoming);
    m_socket->setMaxAllowedIncomingMessageSize(MaxIncoming);

    QWebSocket* socket = m_socket;
    // Counted as they arrive, handled in turn: what waits between the two is bounded.
    m_socketLinks << connect(socket, &QWebSocket::textMessageReceived, this,
                         [this](const QString& message) { countUnhandled(2 * qint64(message.size())); },
                         Qt::DirectConnection)
                  << connect(socket, &QWebSocket::binaryMessageReceived, this,
                         [this](const QByteArray& message) { countUnhandled(message.size()); }, Qt::DirectConnection);
    m_socketLinks << connect(this, &Client::setClosed, socket, [this] { onClose(); }, Qt::QueuedConnection)
                  << connect(socket, &QWebSocket::textMessageReceived, this, &Client::onText, Qt::QueuedConnection)
                  << connect(socket, &QWebSocket::binaryMessageReceived, this, &Client::onBinary, Qt::QueuedConnection)
                  << connect(socket, &QWebSocket::disconnected, this, &Client::onDisconnect)
                  << connect(&m_bridge, &BridgeAbstract::devicesNameChanged, socket,
                         [this](const QJsonObject& names) { sendDeviceNames(names); });
    disconnect(m_server, &QWebSocketServer::newConnection, this, &Client::onConnect);

    // Each write to the system makes room for waiting stream frames.
    if (m_tcpSocket)
        m_socketLinks << connect(m_tcpSocket.data(), &QTcpSocket::bytesWritten, this, [this] { pumpStream(); });
    m_socketLinks << connect(socket, &QWebSocket::pong, this, &Client::onPong)
                  << connect(&m_pingTimer, &QTimer::timeout, socket, [socket] { socket->ping(); });
    m_pingTimer.start();
    m_pongWatch.start();
}

void Client::onHandshakeTimeout()
{
    if (m_socket)
        return;
    qDebug() << Q_FUNC_INFO << "Handshake not completed in time, connection closed:" << m_descriptor;
    if (m_tcpSocket)
        m_tcpSocket->abort();
    onHandshakeFailed();
}

void Client::onHandshakeFailed()
{
    if (m_handshakeEnded)
        return;
    m_handshakeEnded = true;
    for (const QMetaObject::Connection& link : qAsConst(m_handshakeLinks))
        disconnect(link);
    m_handshakeLinks.clear();
    m_handshakeTimer.stop();
    emit disconnected();
}

void Client::onClose()
{
    if (m_socket)
        m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void Client::onDisconnect()
{
    if (!m_socket || sender() != m_socket)
        return;
    m_pingTimer.stop();
    m_pongWatch.stop();
    if (m_inChannel)
        m_closeChannelAfter = true;
    else
        m_channel->close();

    for (const QMetaObject::Connection& link : qAsConst(m_socketLinks))
        disconnect(link);
    m_socketLinks.clear();
    disconnect(this, &Client::textMessageChanged, this, &Client::sendMessage);
    disconnect(this, &Client::spectrumChanged, this, &Client::onSpectrumRx);

    // The parser may be further up this call stack (a command that ended the socket),
    // possibly below a nested event loop, in which even a deleteLater would run: it is
    // only silenced here and goes with the client.
    if (m_parser) {
        m_parser->disconnect();
        m_parser = nullptr;
    }
    emit disconnected();
}

void Client::open()
{
    if (!isRunning())
        start(QThread::InheritPriority);
    m_channel->open(this);
}

void Client::close()
{
    emit setClosed();
    quit();
    wait();
}

bool Client::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// The channel calls back into this client (audio, readings), and a write there may
// find the connection gone: its close then waits until the channel's own call has
// returned, since the channel may hold its own lock across it.
void Client::process()
{
    if (!isConnected())
        return;
    // The system's queue drains without a word to the program: waiting frames are
    // looked at every tick.
    pumpStream();
    m_inChannel = true;
    m_channel->process();
    m_inChannel = false;
    if (m_closeChannelAfter) {
        m_closeChannelAfter = false;
        m_channel->close();
    }
}

void Client::setAttached(bool attached)
{
    if (m_attached.exchange(attached) == attached)
        return;
    ++m_streamEpoch;
    // The frames of the attachment that ended are let go in the client's own thread.
    QMetaObject::invokeMethod(this, [this] { pumpStream(); }, Qt::QueuedConnection);
}

void Client::setRx(int rx)
{
    m_rx.store(rx);
}

void Client::writeMessage(const QString& message)
{
    emit textMessageChanged(message);
}

void Client::refuseRequest()
{
    ++m_refusedRequests;
    if (isConnected())
        sendText(QStringLiteral("tx_error;"), false);
}

void Client::sendMessage(const QString& message)
{
    if (isConnected())
        sendText(message, true);
}

void Client::sendDeviceNames(const QJsonObject& names)
{
    if (names.isEmpty() || !m_socket)
        return;
    QString text = QStringLiteral("devs_names:");
    for (auto it = names.begin(); it != names.end(); ++it)
        text += it.key() + QLatin1Char('_') + it.value().toString() + QLatin1Char(',');
    text.chop(1);
    text += QLatin1Char(';');
    sendText(text, false);
}

void Client::onFPS(int speed)
{
    // 0 would divide by zero; the period stays as it is.
    if (speed == 0)
        return;
    m_spectrumPeriodMs = qBound(16, 1000 / speed, 200);
}

void Client::onSpectrSize(int size)
{
    m_spectrumBins = qBound(100, size, SpectrumBins);
}

void Client::onCodecs()
{
    CodecManagerAbstract* codecs = m_bridge.codecManager();
    const QList<CodecInfoAbstract*> list = codecs ? codecs->codecs() : QList<CodecInfoAbstract*>();
    if (isConnected())
        sendText(QStringLiteral("codec:NoCodec,lossless;"), false);
    for (CodecInfoAbstract* info : list) {
        if (!info)
            continue;
        const QString text = QStringLiteral("codec:") + info->name() + QLatin1Char(',')
            + (info->type() == CodecInfoAbstract::Lossy ? QStringLiteral("losy") : QStringLiteral("lossless"))
            + QLatin1Char(';');
        if (isConnected())
            sendText(text, false);
    }
    if (isConnected())
        m_socket->flush();
}

void Client::onCodec(QString name)
{
    if (name.isEmpty() || !m_audioCore)
        return;
    if (name == QLatin1String("NoCodec"))
        m_audioCore->setEnable(false);
    else if (name == QLatin1String("Opus"))
        m_audioCore->setEnable(true);
}

void Client::onAudioBitrate(int value)
{
    if (m_audioCore)
        m_audioCore->setParam(opusParam(m_codecInfo->name(), "Bitrate", value));
}

void Client::onAudioChannels(int value)
{
    if (value != 1 && value != 2) {
        qWarning() << Q_FUNC_INFO << "Wrong value audio channels:" << value;
        return;
    }
    if (value == m_audioChannels)
        return;
    m_audioChannels = value;
    if (m_audioCore)
        m_audioCore->setParam(opusParam(m_codecInfo->name(), "Channels", value));
}

void Client::onDevices(SdrHardwareAbstract::AccessType deviceType)
{
    if (!isConnected())
        return;
    ControlAbstract* control = m_bridge.control();
    if (!control)
        return;
    sendText(control->devicesList(deviceType), false);
    emit m_bridge.devicesNameChanged(m_bridge.devicesNameCopy());
}

void Client::onAnf(bool state)
{
    m_channel->setAnfEnable(state);
}

void Client::onTx(bool state, double freq)
{
    if (refusedWhileSilent(state))
        return;
    if (state)
        m_channel->clearTx();
    emit txChanged(state, freq);
}

void Client::onTxTone(bool state, double freq)
{
    if (!refusedWhileSilent(state))
        emit txToneChanged(state, freq);
}

// A hung client's transmitter has been switched off; it keys again only once it
// answers pings again. Switching off is always passed on.
bool Client::refusedWhileSilent(bool switchOn)
{
    if (!switchOn || !m_silent.load())
        return false;
    sendMessage(QStringLiteral("tx_error;"));
    return true;
}

// A silent client may not close a key or a paddle; what opens one always passes, so
// that a key closed just before it fell silent never stays closed.
void Client::onCwKeyer(const QString& message)
{
    if (!m_silent.load() || !CwKeyRemote::closesALine(message))
        emit cwKeyerChanged(message);
}

// Missing pongs never end a connection (a slow link is no fault), but the transmitter
// and the key of a client that no longer answers are let go.
void Client::onSilent()
{
    if (m_silent.exchange(true))
        return;
    emit silentChanged(true);
}

void Client::onOsc(double freq)
{
    emit oscChanged(Rx(), freq);
}

void Client::onPong(quint64 elapsedTime, const QByteArray& payload)
{
    Q_UNUSED(payload)
    m_pongWatch.start();
    if (m_silent.exchange(false))
        emit silentChanged(false);
    if (isConnected())
        sendText(QStringLiteral("pong:") + QString::number(elapsedTime) + QLatin1Char(';'), false);
    m_histogram.write(static_cast<unsigned long>(elapsedTime));
    if (m_histogram.writeCount() > 29) {
        m_channel->setTxBuffering(static_cast<ushort>(m_histogram.max()));
        m_histogram.clear();
    }
}

void Client::onSendIQ(bool state)
{
    m_iqStream.store(state);
}

void Client::setSmeter(double dbm)
{
    if (dbm > m_smeterMax)
        m_smeterMax = dbm;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastSmeter);
    if (elapsed.count() < 100)
        return;
    if (isConnected()) {
        const QString text = QStringLiteral("smeter:") + QString::number(m_smeterMax, 'f', 1) + QLatin1Char(';');
        if (admitReading())
            sendText(text, false);
    }
    m_smeterMax = -140.0;
    m_lastSmeter = Clock::now();
}

// Called by the device binding in its own thread. The values are copied at once: the
// binding overwrites its buffer with the next spectrum. A spectrum already waiting is
// replaced by the newer one, so a slow worker never queues up spectra.
void Client::setSpectrumRx(float* data, int count)
{
    if (!data || count <= 0)
        return;
    count = std::min(count, SpectrumBins);
    bool notify = false;
    {
        QMutexLocker lock(&m_spectrumLock);
        if (m_spectrumIn.empty())
            m_spectrumIn.assign(SpectrumBins, -140.0f);
        std::copy(data, data + count, m_spectrumIn.begin());
        notify = !m_spectrumPending;
        m_spectrumPending = true;
    }
    if (notify)
        emit spectrumChanged();
}

void Client::onSpectrumRx()
{
    const Clock::time_point now = Clock::now();
    const bool early = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastSpectrum).count()
        < m_spectrumPeriodMs;
    if (m_spectrumValues.empty()) {
        m_spectrumValues.assign(SpectrumBins, -140.0f);
        m_spectrumBytes.assign(SpectrumBins, 0);
        m_spectrumFrame.assign(StreamFrameHeader::Size + SpectrumBins, 0);
    }
    {
        QMutexLocker lock(&m_spectrumLock);
        if (!m_spectrumPending)
            return;
        m_spectrumPending = false;
        if (early)
            return;
        std::copy(m_spectrumIn.begin(), m_spectrumIn.end(), m_spectrumValues.begin());
    }
    m_lastSpectrum = Clock::now();

    SpectrumCompress::compress(m_spectrumValues.data(), m_spectrumBytes.data(), SpectrumBins);
    const int bins = m_spectrumBins;
    SpectrumCompress::resizeBuffer(m_spectrumBytes.data(), SpectrumBins,
        reinterpret_cast<signed char*>(m_spectrumFrame.data() + StreamFrameHeader::Size), bins);
    StreamFrameHeader header;
    header.type = StreamFrameHeader::Spectrum;
    header.receiver = static_cast<quint8>(Rx());
    header.length = static_cast<quint16>(bins);
    header.write(m_spectrumFrame.data());
    queueStream(StreamScheduler::Spectrum, reinterpret_cast<const char*>(m_spectrumFrame.data()),
        StreamFrameHeader::Size + bins);
}

void Client::sendIqFrame(const QByteArray& frame)
{
    queueStream(StreamScheduler::Iq, frame.constData(), frame.size());
}

// The socket's descriptor is asked for each time: once the socket has closed it, the
// number may already belong to another connection.
qint64 Client::backlog() const
{
    if (!m_tcpSocket)
        return 0;
    return m_tcpSocket->bytesToWrite() + TcpQueue::unacknowledged(m_tcpSocket->socketDescriptor());
}

qint64 Client::waiting() const
{
    if (!m_tcpSocket)
        return 0;
    return m_tcpSocket->bytesToWrite() + TcpQueue::unsent(m_tcpSocket->socketDescriptor());
}

// What waits in the program or in the system's send queue delays a new text; bytes
// already sent on their way do not.
bool Client::socketHasRoom() const
{
    return waiting() < m_handOverBelow;
}

void Client::queueStream(StreamScheduler::Kind kind, const char* frame, int size)
{
    if (!isConnected() || m_closingForBacklog)
        return;
    const QByteArray bytes = QByteArray::fromRawData(frame, size);
    if (m_stream.isEmpty() && socketHasRoom()) {
        m_socket->sendBinaryMessage(bytes);
        m_socket->flush();
        checkBacklog();
        return;
    }
    m_stream.push(kind, bytes, m_streamClock.elapsed(), m_streamEpoch.load());
    pumpStream();
}

// A batch is handed over only once what the socket holds has fallen to half of the
// hand-over mark: the system then gets it in one piece and sends large segments even to
// a reader that opens its window a little at a time (many small ones would make that
// reader's system grow its buffer, and what waits there). The socket's writes report
// back (bytesWritten) from inside flush(): the guard keeps that from starting a pump
// within this one.
void Client::pumpStream()
{
    if (m_pumping || m_stream.isEmpty() || !isConnected() || m_closingForBacklog)
        return;
    m_pumping = true;
    const qint64 nowMs = m_streamClock.elapsed();
    const quint32 epoch = m_streamEpoch.load();
    readPath(nowMs);
    m_stream.expire(nowMs, epoch);
    qint64 held = waiting();
    if (held < m_handOverBelow / 2) {
        const qint64 before = held;
        QByteArray frame;
        while (held < m_handOverBelow && m_stream.take(nowMs, epoch, frame)) {
            m_socket->sendBinaryMessage(frame);
            held += frame.size();
        }
        if (held > before)
            m_socket->flush();
    }
    m_pumping = false;
    checkBacklog();
    noteDrops();
}

// A path changes slowly; an unknown rate leaves the mark at its most.
void Client::readPath(qint64 nowMs)
{
    if (!m_tcpSocket || (m_pathReadMs >= 0 && nowMs - m_pathReadMs < PathReadMs))
        return;
    m_pathReadMs = nowMs;
    const TcpQueue::Path path = TcpQueue::path(m_tcpSocket->socketDescriptor());
    m_stream.setRoundTripMs(path.roundTripMs);
    m_handOverBelow = path.pacingBytesPerSecond > 0
        ? qBound(HandOverLeast, path.pacingBytesPerSecond / (1000 / HandOverMs), HandOverBelow)
        : HandOverBelow;
}

// A burst is told whole in one line.
void Client::noteDrops()
{
    if (m_stream.drops().total() > 0 && !m_dropReport.isActive())
        m_dropReport.start();
}

void Client::reportDrops()
{
    const StreamScheduler::Drops& drops = m_stream.drops();
    if (drops.total() == 0)
        return;
    qWarning() << Q_FUNC_INFO << "Slow reader, stream frames dropped: audio" << drops.count[StreamScheduler::Audio]
               << "spectrum" << drops.count[StreamScheduler::Spectrum] << "I/Q" << drops.count[StreamScheduler::Iq]
               << "longest wait ms:" << drops.longestWaitMs << "waiting bytes:" << m_stream.queuedBytes()
               << "spectrum thinned:" << m_stream.isThinning() << "thinned mark ms:" << m_stream.thinnedSpectrumMs()
               << "round trip ms:" << m_stream.roundTripMs() << "hand-over bytes:" << m_handOverBelow
               << "descriptor:" << m_descriptor;
    m_stream.clearDrops();
    m_dropReport.stop();
}

// Readings are small: they go out like texts unless the socket holds far more than
// the stream ever leaves in it, which only a client that takes nothing at all makes
// it do; such a client collects no more than a frame's worth of them.
bool Client::admitReading() const
{
    if (m_closingForBacklog || !m_tcpSocket)
        return false;
    return m_tcpSocket->bytesToWrite() <= HandOverBelow + StreamFrameHeader::MaxFrame;
}

bool Client::sendText(const QString& text, bool flush)
{
    if (m_closingForBacklog || !m_socket)
        return false;
    m_socket->sendTextMessage(text);
    if (flush)
        m_socket->flush();
    checkBacklog();
    return true;
}

// The cap guards this program's memory: the system bounds its own send queue.
void Client::checkBacklog()
{
    if (!m_closingForBacklog && m_tcpSocket && m_tcpSocket->bytesToWrite() > HardBacklog)
        closeForBacklog();
}

// The close runs from the event loop, not from inside the DSP channel's call or the
// parser that wrote the last bytes; from then on nothing more is written. The abort
// ends in the usual disconnect, which detaches the client from its device.
void Client::closeLater()
{
    m_closingForBacklog = true;
    QMetaObject::invokeMethod(this, [this] {
        if (m_socket)
            m_socket->abort();
    }, Qt::QueuedConnection);
}

void Client::countUnhandled(qint64 bytes)
{
    m_unhandledIncoming += bytes;
    if (bytes <= 0 || m_unhandledIncoming <= MaxUnhandledIncoming || m_closingForBacklog)
        return;
    qWarning() << Q_FUNC_INFO << "Frames waiting to be handled over" << MaxUnhandledIncoming
               << "bytes, connection closed:" << m_descriptor;
    closeLater();
}

void Client::closeForBacklog()
{
    qWarning() << Q_FUNC_INFO << "Backlog over" << HardBacklog << "bytes, connection closed:" << m_descriptor;
    closeLater();
}

void Client::setAudio(Complex* data, int count)
{
    if (!data || count <= 0)
        return;
    if (m_audioFrame.empty())
        m_audioFrame.assign(StreamFrameHeader::MaxFrame, 0);
    if (!m_audioCore) {
        // PCM needs no codec; say once that Opus is not to be had.
        if (!m_codecWarned)
            qWarning() << Q_FUNC_INFO << "pCodec is nullptr";
        m_codecWarned = true;
        sendPcm(data, count);
    } else if (m_audioCore->enable()) {
        sendOpus(data, count);
    } else {
        sendPcm(data, count);
    }
}

// A block larger than one frame can carry goes out in several frames.
void Client::sendPcm(const Complex* data, int count)
{
    const int channels = m_audioChannels;
    const int perFrame = PcmFrame::maxSamples(channels);
    for (int done = 0; done < count;) {
        const int n = std::min(count - done, perFrame);
        const int length = PcmFrame::write(data + done, n, channels, m_audioFrame.data() + StreamFrameHeader::Size);
        StreamFrameHeader header;
        header.type = StreamFrameHeader::Audio;
        header.receiver = static_cast<quint8>(Rx());
        header.channels = static_cast<quint8>(channels);
        header.fixed = 4;
        header.sequence = m_audioSequence++;
        header.length = static_cast<quint16>(length);
        header.write(m_audioFrame.data());
        queueStream(StreamScheduler::Audio, reinterpret_cast<const char*>(m_audioFrame.data()),
            StreamFrameHeader::Size + length);
        done += n;
    }
}

void Client::sendOpus(const Complex* data, int count)
{
    if (!m_audioRing) {
        m_audioRing = std::make_unique<RingBuffer<Complex>>(AudioRingSize);
        m_opusBlock.assign(OpusFrame, Complex{});
        m_encodedAudio.assign(AudioEncodedBytes, 0);
    }
    // A block that does not fit whole is dropped; what is queued goes on.
    if (static_cast<unsigned int>(count) <= m_audioRing->writeCount())
        m_audioRing->write(const_cast<Complex*>(data), static_cast<unsigned int>(count));
    while (m_audioRing->readCount() > static_cast<unsigned int>(OpusFrame)) {
        m_audioRing->read(m_opusBlock.data(), OpusFrame);
        int length = 0;
        if (!m_audioCore->process16s(m_opusBlock.data(), m_encodedAudio.data(), OpusFrame, length) || length <= 0
            || length > AudioEncodedBytes)
            continue;
        StreamFrameHeader header;
        header.type = StreamFrameHeader::Audio;
        header.receiver = static_cast<quint8>(Rx());
        header.compressed = 1;
        header.channels = static_cast<quint8>(m_audioChannels);
        header.fixed = 4;
        header.sequence = m_audioSequence++;
        header.length = static_cast<quint16>(length);
        header.write(m_audioFrame.data());
        std::memcpy(m_audioFrame.data() + StreamFrameHeader::Size, m_encodedAudio.data(), static_cast<size_t>(length));
        queueStream(StreamScheduler::Audio, reinterpret_cast<const char*>(m_audioFrame.data()),
            StreamFrameHeader::Size + length);
    }
}

// A command can run a nested event loop in this thread (a device's start, stop or rate
// change), in which the connection may end. Commands therefore run from a queued call,
// never inside the WebSocket's own reading: its loop over the received data does not
// survive the TCP socket's deferred deletion in such a nested loop. The worker keeps
// a client whose command is running. Binary frames take the same queue, so that text
// and binary frames are handled in the order they arrived: transmit audio right
// behind "tx:1;" must not be written before that command empties the transmit buffer.
void Client::onText(const QString& message)
{
    countUnhandled(-2 * qint64(message.size()));
    CmdParser* parser = m_parser;
    // A connection that is gone, or being closed for what it sent or left unread, takes
    // no more commands: its client is let go anyway, and a flood it left behind is not
    // worked through for nobody.
    if (!parser || m_closingForBacklog || !isConnected())
        return;
    ++m_dispatchDepth;
    parser->parseMessage(message);
    --m_dispatchDepth;
    // The answers of one frame leave together. Inside the nested event loop of a driver
    // start in this thread the socket is not written by itself, and a client that keeps
    // sending would otherwise find its answers held back until the start is over.
    if (m_socket && m_tcpSocket && m_tcpSocket->bytesToWrite() > 0)
        m_socket->flush();
}

void Client::onBinary(const QByteArray& message)
{
    countUnhandled(-qint64(message.size()));
    if (m_closingForBacklog || !isConnected())
        return;
    const auto* bytes = reinterpret_cast<const uchar*>(message.constData());
    StreamFrameHeader header;
    if (!StreamFrameHeader::read(bytes, message.size(), header))
        return;
    if (header.type != StreamFrameHeader::Audio || header.fixed != 2 || header.sequence != 0 || header.compressed != 1)
        return;
    // Only the client attached to a transceiver feeds its transmitter.
    if (!m_attached.load()) {
        ++m_txDropped;
        warnBadFrame("Transmit audio of a client without a device dropped:", message.size(), header.length);
        return;
    }
    if (header.length < 1 || StreamFrameHeader::Size + header.length > message.size()) {
        warnBadFrame("Transmit frame length does not fit the message:", message.size(), header.length);
        return;
    }
    if (!m_audioCore) {
        warnBadFrame("No codec to decode transmit audio:", message.size(), header.length);
        return;
    }
    if (m_txSamples.empty())
        m_txSamples.assign(TxSamples, Complex{});
    int decoded = 0;
    // The core only reads the packet.
    auto* packet = const_cast<quint8*>(bytes + StreamFrameHeader::Size);
    if (m_audioCore->decode32f(packet, m_txSamples.data(), header.length, decoded) && decoded > 0)
        m_channel->writeToDst(m_txSamples.data(), static_cast<uint>(std::min(decoded, TxSamples)));
}

void Client::warnBadFrame(const char* what, int size, int length)
{
    if (m_badFrameClock.isValid() && m_badFrameClock.elapsed() < 1000) {
        ++m_badFramesUnlogged;
        return;
    }
    qWarning() << Q_FUNC_INFO << what << "message" << size << "length" << length
               << "not logged since the last report:" << m_badFramesUnlogged;
    m_badFramesUnlogged = 0;
    m_badFrameClock.start();
}

// The client's own thread: the I/Q stream.
void Client::run()
{
    std::vector<Complex> block(OpusFrame);
    std::vector<quint8> encoded(IqEncodedBytes);
    std::shared_ptr<SmartBufferEvent> iq = m_channel->iqBuffer();
    QTimer timer;
    QMetaObject::Connection link;
    if (m_socket)
        link = connect(this, &Client::sendBinary, this, &Client::sendIqFrame, Qt::QueuedConnection);
    connect(&timer, &QTimer::timeout, &timer, [&] {
        if (iq)
            iqTick(*iq, block.data(), encoded.data());
    });
    timer.start(10);
    exec();
    timer.stop();
    disconnect(link);
}

// Every whole block waiting in the tap is taken; the tap is drained also while the
// client does not stream.
void Client::iqTick(SmartBufferEvent& iq, Complex* block, quint8* encoded)
{
    while (iq.readCount() >= static_cast<unsigned int>(OpusFrame)) {
        iq.read(block, OpusFrame);
        if (!m_iqStream.load() || !m_iqCore)
            continue;
        int length = 0;
        if (!m_iqCore->process32f(block, encoded, OpusFrame, length) || length <= 1 || length > IqEncodedBytes)
            continue;
        StreamFrameHeader header;
        header.type = StreamFrameHeader::Iq;
        header.receiver = static_cast<quint8>(Rx());
        header.channels = 2;
        header.fixed = 4;
        header.length = static_cast<quint16>(length);
        QByteArray bytes(StreamFrameHeader::Size + length, Qt::Uninitialized);
        header.write(reinterpret_cast<uchar*>(bytes.data()));
        std::memcpy(bytes.data() + StreamFrameHeader::Size, encoded, static_cast<size_t>(length));
        emit sendBinary(bytes);
    }
}
