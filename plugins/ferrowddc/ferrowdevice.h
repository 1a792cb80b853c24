#ifndef FERROWDEVICE_H
#define FERROWDEVICE_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>

#include <array>
#include <atomic>

#include "ferrowwire.h"
#include "norlundcomplex.h"

class SondrelAbstract;

// The UDP link of one FerrowDDC receiver. Its thread owns the one socket: it sends
// the command layer's requests, decodes and acknowledges sample packets, hands their
// I/Q to the engine and keeps every other datagram for the command layer.
class FerrowDevice : public QThread
{
    Q_OBJECT
public:
    // What the link has dropped or repeated, for logs, tests and benchmarks.
    struct Counters {
        quint64 processed = 0;   // sample packets decoded and handed on
        quint64 repeated = 0;    // repeats acknowledged from the history
        quint64 late = 0;        // older repeats acknowledged without their samples
        quint64 stale = 0;       // the previous stream's packets after a restart, dropped
        quint64 unexpected = 0;  // sample packets neither expected nor remembered
        quint64 realigned = 0;   // times the link realigned to the stream
        quint64 badSize = 0;     // sample packets shorter or longer than 1210 bytes
        quint64 tooShort = 0;    // other datagrams without a command code
        quint64 foreign = 0;     // datagrams from another host
        quint64 overflow = 0;    // replies dropped because the command layer lags
    };

    static constexpr int historySize = 8;
    static constexpr int maxReadQueue = 256;
    // Unexpected packets in a row that are tolerated before the link realigns.
    static constexpr int realignAfter = 33;
    // A packet up to this many numbers behind the expected one, and handed on since the
    // stream began, is a late repeat of it.
    static constexpr int lateWindow = 1024;

    explicit FerrowDevice(SondrelAbstract* dsp, QObject* parent = nullptr);
    ~FerrowDevice() override;

    bool open(const QHostAddress& address, quint16 port);
    void close();
    bool isOpen() const;

    void write(const QByteArray& datagram);
    bool read(QByteArray& datagram);
    void setPreampCoeff(double dB);
    // The next sample packet that is not one of the previous stream's remembered
    // packets begins the stream anew: its sequence number becomes the expected one.
    // Called when the receiver is told to start streaming.
    void resync();
    double gain() const { return m_gain.load(); }
    Counters counters() const;

    // Decodes one datagram of the sample type in place, as the link thread does; true
    // when it must be acknowledged with its first 10 bytes. Public for the benchmark.
    bool receiverProcess(unsigned char* packet, int size);

protected:
    void run() override;

private:
    bool waitPortOpen();
    int openSocket();
    void sendQueued(int fd);
    void receivePass(int fd);
    void handleDatagram(int fd, int size, const QHostAddress& sender);
    int historySlot(quint16 sequence) const;
    void process(unsigned char* packet);
    void decode(const unsigned char* packet);
    void realign(unsigned char* packet, quint16 sequence);
    void setOpened(bool opened);

    SondrelAbstract* const m_dsp;
    bool m_opened = false;
    quint16 m_port = 50001;
    QHostAddress m_address;
    mutable QMutex m_stateLock;
    mutable QMutex m_readLock;
    QMutex m_writeLock;
    QList<QByteArray> m_readQueue;
    QList<QByteArray> m_writeQueue;
    quint16 m_expectedSeq = 0;
    quint16 m_missCount = 0;
    quint16 m_historyIndex = 0;
    std::array<Complex, FerrowWire::samplesPerPacket> m_block{};
    std::array<Complex, FerrowWire::samplesPerPacket> m_spareBlock{};
    double m_scale = 1.0;
    std::atomic<double> m_gain{1.0};
    std::array<std::array<unsigned char, FerrowWire::samplePacketSize>, historySize> m_history{};
    // Slots that hold a packet of the current stream; a repeat is answered only from these.
    std::array<bool, historySize> m_historyValid{};
    // Numbers handed on in a row up to the expected one since the stream began (at
    // most lateWindow): only these may come again as late repeats.
    int m_processedRun = 0;
    std::atomic<bool> m_resync{false};
    // A restart was asked for and its stream's first packet has not come yet; the
    // history still holds the previous stream's packets.
    bool m_awaitingStream = false;
    // One receive buffer for any datagram, so no datagram is ever read in pieces.
    QByteArray m_buffer;
    Counters m_counters; // under m_readLock, like the whole receive pass
};

#endif // FERROWDEVICE_H
