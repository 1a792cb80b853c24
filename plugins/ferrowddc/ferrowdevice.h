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
    // A packet up to this many numbers behind the expected one is a late repeat of
    // a packet already handed on.
    static constexpr int lateWindow = 1024;

    explicit FerrowDevice(SondrelAbstract* dsp, QObject* parent = nullptr);
    ~FerrowDevice() override;

    bool open(const QHostAddress& address, quint16 port);
    void close();
    bool isOpen() const;

    void write(const QByteArray& datagram);
    bool read(QByteArray& datagram);
    void setPreampCoeff(double dB);
    // The next sample packet begins the stream anew: its sequence number becomes the
    // expected one. Called when the receiver is told to start streaming.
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
    std::atomic<bool> m_resync{false};
    // One receive buffer for any datagram, so no datagram is ever read in pieces.
    QByteArray m_buffer;
    Counters m_counters; // under m_readLock, like the whole receive pass
};

#endif // FERROWDEVICE_H
