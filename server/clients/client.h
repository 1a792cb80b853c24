#ifndef CLIENT_H
#define CLIENT_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "clientabstract.h"
#include "histogramanalysis.h"
#include "ringbuffer.h"
#include "sdrhardwareabstract.h"
#include "streamscheduler.h"

class BridgeAbstract;
class ClientGuard;
class CmdParser;
class CodecCoreAbstract;
class CodecInfo;
class DspChannelAbstract;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;
class SmartBufferEvent;

// One remote client, from the accepted TCP connection to its end. Made in a client
// worker thread, where it adopts the socket descriptor into a WebSocket of its own,
// parses the client's text commands, sends spectrum and audio frames and takes in
// transmit audio. The object is also a thread: while started, that thread sends the
// client's I/Q stream.
//
// Everything from the network is checked here: incoming frames and messages are
// capped, the handshake has a time-out, binary frames are length-checked.
class Client : public ClientAbstract
{
    Q_OBJECT
public:
    static constexpr int SpectrumBins = 16384;
    static constexpr int OpusFrame = 480;
    static constexpr int AudioRingSize = 16384;
    static constexpr int TxSamples = 16384;
    static constexpr int HandshakeTimeoutMs = 10000;
    static constexpr int MaxIncoming = 18 + 0xFFFF;
    // Stream frames wait in the client's own queues (StreamScheduler). Once what the
    // socket and the system hold unsent has fallen below half of the hand-over mark, a
    // batch of them is handed over that fills it up again, so that a text or a ping
    // written now waits behind no more. The mark is what the system sends in
    // HandOverMs, between HandOverLeast and HandOverBelow (about two of the largest
    // frames): the system then never runs dry between two pumps, sends in large
    // segments to a reader that opens its window a little at a time, and on a slow
    // link a text waits behind a tenth of a second of the stream, not half a second.
    static constexpr qint64 HandOverBelow = 32 * 1024;
    static constexpr qint64 HandOverLeast = 4 * 1024;
    static constexpr qint64 HandOverMs = 100;
    // Only texts can make the program hold more than this for a connection (the
    // stream waits in its queues); past it the connection is closed.
    static constexpr qint64 HardBacklog = 8 * 1024 * 1024;
    // What the system takes unsent; the rest waits in the socket's own buffer.
    static constexpr int UnsentLimit = 32 * 1024;
    // How often the path's round trip and rate are read from the system.
    static constexpr qint64 PathReadMs = 1000;
    // Dropped stream frames are reported summed over a second.
    static constexpr int DropReportMs = 1000;
    // Frames are handled from queued calls; a client that sends faster than they are
    // handled has its connection closed once this much waits (a text counts twice its
    // length: it is held as UTF-16).
    static constexpr qint64 MaxUnhandledIncoming = 16 * 1024 * 1024;
    // What the socket takes from the system at a time: the rest waits there, and TCP
    // holds a client that sends faster than its frames are handled.
    static constexpr qint64 ReadBuffer = 4 * MaxIncoming;
    // A client that has answered no ping for this long counts as hung: it keeps its
    // connection, but may not keep a transmitter keyed.
    static constexpr int SilentAfterMs = 5000;

    Client(qintptr socketDescriptor, BridgeAbstract& bridge, DspChannelAbstract& channel, QObject* parent = nullptr);
    ~Client() override;

    // Starts the client's own thread and opens its DSP channel (after a start).
    void open();
    // Closes the WebSocket (code 1000) from its own thread and ends the client's
    // thread; safe from any thread.
    void close();
    void process() override;

    void setSpectrumRx(float* data, int count) override;
    void setAudio(Complex* data, int count) override;
    void setSmeter(double dbm) override;
    void writeMessage(const QString& message) override;
    // Answers a refused transmit request with "tx_error;" at once. Only in the client's
    // own thread: a flood of refused requests then costs no queued call per answer.
    void refuseRequest();
    // Transmit requests refused at once through refuseRequest().
    quint64 refusedRequests() const { return m_refusedRequests; }

    void setRx(int rx);
    int Rx() const { return m_rx.load(); }
    // Set by the device binding while the client is attached to a device; transmit
    // audio of a client that is not attached is dropped.
    // Stream frames of an earlier attachment that still wait are never sent.
    void setAttached(bool attached);
    bool isAttached() const { return m_attached.load(); }
    // The handle through which other threads reach this client safely.
    std::shared_ptr<ClientGuard> guard() const { return m_guard; }
    DspChannelAbstract* channel() const { return m_channel; }
    CmdParser* parser() const { return m_parser; }
    // True while a message of this client is being handled further up the stack; the
    // client must not be deleted then.
    bool isDispatching() const { return m_dispatchDepth > 0; }

    // Read-outs for tests and diagnostics.
    int spectrumPeriod() const { return m_spectrumPeriodMs; }
    int spectrumSize() const { return m_spectrumBins; }
    int audioChannels() const { return m_audioChannels; }
    quint16 audioSequence() const { return m_audioSequence; }
    bool isIqStreaming() const { return m_iqStream.load(); }
    bool isHandshakeDone() const { return m_socket != nullptr; }
    // No pong for SilentAfterMs; switch-ons and key-downs are refused until the next pong.
    bool isSilent() const { return m_silent.load(); }
    quint64 txFramesDropped() const { return m_txDropped; }
    // Bytes written to the connection that its peer has not acknowledged yet, in this
    // program and in the system.
    qint64 backlog() const;
    // Bytes written that have not been sent on their way yet: what a new frame waits for.
    qint64 waiting() const;
    // Stream frames waiting in the client's own queues, and those dropped so far.
    qint64 queuedStreamBytes() const { return m_stream.queuedBytes(); }
    quint64 droppedFrames() const { return m_stream.droppedTotal(); }
    // Bytes of received frames that wait for their queued call (texts count twice).
    qint64 unhandledIncoming() const { return m_unhandledIncoming; }
    CodecCoreAbstract* audioCore() const { return m_audioCore; }
    CodecCoreAbstract* iqCore() const { return m_iqCore; }

public slots:
    void onFPS(int speed);
    void onSpectrSize(int size);
    void onCodecs();
    void onCodec(QString name);
    void onAudioBitrate(int value);
    void onAudioChannels(int value);

signals:
    void startChanged(QString serial, int value);
    void stopChanged();
    void disconnected();
    void oscChanged(int receiver, double value);
    void preampChanged(float value);
    void lpfChanged(bool value);
    void pllChanged(bool value);
    void extCtrlChanged(uchar rx, uchar tx);
    void sampleRateChanged(int index);
    void nbChanged(bool state);
    void txChanged(bool state, double freq);
    void txToneChanged(bool state, double freq);
    void txDriveChanged(float value);
    void paChanged(bool state);
    void frontEndChanged(int value);
    void textMessageChanged(QString message);
    void spectrumChanged();
    void setClosed();
    void sendBinary(QByteArray frame);
    // Pongs stopped (true) or came back (false); emitted in the client's thread.
    void silentChanged(bool silent);
    // A remote keying message; while the client is silent only those that open a line.
    void cwKeyerChanged(QString message);

protected:
    void run() override;

private slots:
    void onConnect();
    void onDisconnect();
    void onClose();
    void onDevices(SdrHardwareAbstract::AccessType deviceType);
    void onAnf(bool state);
    void onTx(bool state, double freq);
    void onTxTone(bool state, double freq);
    void onCwKeyer(const QString& message);
    void onSilent();
    void onOsc(double freq);
    void onPong(quint64 elapsedTime, const QByteArray& payload);
    void onSendIQ(bool state);
    void onSpectrumRx();
    void onText(const QString& message);
    void onBinary(const QByteArray& message);
    void sendMessage(const QString& message);
    void onHandshakeTimeout();
    void onHandshakeFailed();
    void sendIqFrame(const QByteArray& frame);

private:
    // Answers a silent client's switch-on with "tx_error;"; true when it did.
    bool refusedWhileSilent(bool switchOn);
    void connectParser();
    void adopt(qintptr socketDescriptor);
    bool isConnected() const;
    // A stream frame goes to the socket at once while nothing waits and there is room;
    // otherwise it joins the client's queues.
    void queueStream(StreamScheduler::Kind kind, const char* frame, int size);
    // Hands waiting stream frames to the socket while it has room.
    void pumpStream();
    bool socketHasRoom() const;
    // The path's round trip and rate set how long frames may wait and how many are
    // handed over at a time.
    void readPath(qint64 nowMs);
    // Drops are summed in the scheduler and reported a second after the first.
    void noteDrops();
    void reportDrops();
    // An S-meter reading may go out now: it waits no longer than a text, and only a
    // client that takes nothing at all misses readings.
    bool admitReading() const;
    // Text answers go out while the backlog stays below the hard cap.
    bool sendText(const QString& text, bool flush);
    void checkBacklog();
    void closeForBacklog();
    // Ends the connection from the event loop; nothing more is written or handled.
    void closeLater();
    // A received frame waits for its queued call (bytes > 0) or is being handled (< 0).
    void countUnhandled(qint64 bytes);
    void sendDeviceNames(const QJsonObject& names);
    void sendPcm(const Complex* data, int count);
    void sendOpus(const Complex* data, int count);
    void iqTick(SmartBufferEvent& iq, Complex* block, quint8* encoded);
    // Bad transmit frames are reported at most once a second per connection.
    void warnBadFrame(const char* what, int size, int length);

    qintptr m_descriptor;
    // This connection's place under the server's connection bounds.
    quint64 m_connectionPlace = 0;
    BridgeAbstract& m_bridge;
    DspChannelAbstract* m_channel;

    QWebSocketServer* m_server = nullptr;
    QPointer<QTcpSocket> m_tcpSocket;
    bool m_handshakeEnded = false;
    QWebSocket* m_socket = nullptr;
    CmdParser* m_parser = nullptr;
    int m_dispatchDepth = 0;
    // Inside the DSP channel's own processing; a close asked meanwhile follows it.
    bool m_inChannel = false;
    bool m_closeChannelAfter = false;
    CodecInfo* m_codecInfo = nullptr;
    CodecCoreAbstract* m_audioCore = nullptr;
    CodecCoreAbstract* m_iqCore = nullptr;
    bool m_codecWarned = false;

    QTimer m_pingTimer;
    // Restarted by every pong; runs out when the client has fallen silent.
    QTimer m_pongWatch;
    std::atomic<bool> m_silent{false};
    QTimer m_handshakeTimer;
    QList<QMetaObject::Connection> m_socketLinks;
    QList<QMetaObject::Connection> m_handshakeLinks;
    HistogramAnalysis m_histogram{10};

    // Time gates use a monotonic clock: a step of the wall clock must not stall them.
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_lastSpectrum;
    Clock::time_point m_lastSmeter;
    double m_smeterMax = -140.0;

    int m_spectrumPeriodMs = 16;
    int m_spectrumBins = 2048;
    quint16 m_audioSequence = 0;
    int m_audioChannels = 2;
    std::atomic<int> m_rx{-1};
    std::atomic<bool> m_iqStream{false};
    std::atomic<bool> m_attached{false};
    quint64 m_txDropped = 0;
    quint64 m_refusedRequests = 0;
    std::shared_ptr<ClientGuard> m_guard;

    // Spectrum hand-over from the device binding's thread: a copy taken under the
    // lock, picked up in this client's thread, so a newer spectrum never overwrites
    // one that is being compressed.
    QMutex m_spectrumLock;
    std::vector<float> m_spectrumIn;
    bool m_spectrumPending = false;

    // Stream buffers of the client's worker thread, made on first use so that a
    // connection that never starts a device stays small.
    std::vector<float> m_spectrumValues;
    std::vector<signed char> m_spectrumBytes;
    std::vector<uchar> m_spectrumFrame;
    std::vector<uchar> m_audioFrame;
    std::unique_ptr<RingBuffer<Complex>> m_audioRing;
    std::vector<Complex> m_opusBlock;
    std::vector<quint8> m_encodedAudio;
    std::vector<Complex> m_txSamples;

    QElapsedTimer m_badFrameClock;
    int m_badFramesUnlogged = 0;

    // The outgoing stream: what waits for room in the socket, and the attachment it
    // belongs to.
    QElapsedTimer m_streamClock;
    StreamScheduler m_stream;
    std::atomic<quint32> m_streamEpoch{0};
    bool m_pumping = false;
    qint64 m_pathReadMs = -1;
    qint64 m_handOverBelow = HandOverBelow;
    QTimer m_dropReport;
    bool m_closingForBacklog = false;
    qint64 m_unhandledIncoming = 0;
};

#endif // CLIENT_H
