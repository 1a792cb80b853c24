#ifndef STREAM_H
#define STREAM_H

#include <QHostAddress>
#include <QMutex>
#include <QThread>

#include <array>
#include <atomic>
#include <memory>

#include "norlundcomplex.h"
#include "strhdr.h"

class Buttons;
class Sensor;
class SondrelAbstract;

// The transceiver's sample stream: one UDP socket on the stream port that carries
// received I/Q to the DSP engine, transmit I/Q back to the device, telemetry and
// button records. The device drives the exchange; every receive packet and transmit
// request is answered at once under its own sequence number, a repeated one from the
// history of the last eight answers.
class Stream : public QThread
{
    Q_OBJECT
public:
    // What the stream thread has seen since the stream was made; read from any thread.
    struct Counters {
        quint64 receivePackets = 0;   // receive packets taken (expected, repeated or not)
        quint64 transmitRequests = 0;
        quint64 answers = 0;          // answers sent
        quint64 answerFailures = 0;   // answers the socket refused
        quint64 repeats = 0;          // answered from the history
        quint64 realignments = 0;
        quint64 unmatched = 0;        // matched neither the expected number nor the history
        quint64 engineRefused = 0;    // answered with the header alone
        quint64 telemetry = 0;
        quint64 buttonRecords = 0;
        quint64 foreign = 0;          // dropped: not from the device
        quint64 wrongSize = 0;        // dropped: too short or too long for its type
        quint64 ignored = 0;          // band scope and unknown types
    };

    Stream(SondrelAbstract* dsp, QObject* parent = nullptr);
    ~Stream() override;

    int open(const QHostAddress& address, unsigned short port);
    int close();
    bool isOpen() const { return m_opened.load(); }
    bool waitPortOpen();
    void reset();
    void resetCnt();
    void setCurrentTransmitter(unsigned int transmitter);
    void setPreampCorrect(double db);
    Buttons* buttonsObject() const { return m_buttons; }
    Sensor* sensorsObject() const { return m_sensor; }
    Counters counters() const;
    // Whether the running stream thread got real-time scheduling (see run()).
    bool isRealtime() const { return m_realtime.load(); }
    // On by default; off leaves the thread to the ordinary scheduler (for comparisons).
    void setRealtimeWanted(bool wanted) { m_realtimeWanted = wanted; }

    // Process one receive packet or transmit request of exactly DatagramSize bytes in
    // place: the datagram becomes its answer. Both return true.
    bool receiverProcess(STRHDR* packet);
    bool transmitterProcess(STRHDR* packet);
    void bandScopeProcess(STRHDR* packet);

signals:
    // The socket could not be bound, or the device fell silent.
    void forceClose();

protected:
    void run() override;

private:
    using Datagram = std::array<quint8, StreamFormat::DatagramSize>;
    using History = std::array<Datagram, StreamFormat::HistorySize>;
    struct Direction {
        quint16 expected = 0;
        int index = 0;
        quint32 miss = 0;
        History history{};
    };
    class Count {
    public:
        void add() { m_value.fetch_add(1, std::memory_order_relaxed); }
        quint64 value() const { return m_value.load(std::memory_order_relaxed); }
    private:
        std::atomic<quint64> m_value{0};
    };

    // The datagrams of one turn and their answers, in system-call form.
    struct Turn;

    bool matchHistory(Direction& direction, quint16 sequence, STRHDR* packet);
    void keep(Direction& direction, const STRHDR* packet);
    // True for a receive packet or transmit request: it is answered, and the device is alive.
    bool dispatch(quint8* data, qint64 size);
    // Reads what is waiting (up to a turn's worth), processes it and sends the answers
    // together; true when the device sent a receive packet or transmit request.
    bool serveTurn(int socket);
    // Reading the socket then waits for data, never longer than the watchdog's resolution.
    static bool setWaitForData(int socket);
    int readTurn(int socket);
    int takeTurn(int received);
    void sendAnswers(int socket, int count);

    SondrelAbstract* m_dsp;
    Buttons* m_buttons;
    Sensor* m_sensor;
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_realtime{false};
    std::atomic<bool> m_realtimeWanted{true};
    quint16 m_port = 50001;
    QHostAddress m_address;
    quint32 m_deviceIpv4 = 0;
    QMutex m_stateLock;
    QMutex m_scaleLock;
    QMutex m_txLock;
    Direction m_rx;
    Direction m_tx;
    unsigned int m_currentTransmitter = 0;
    double m_preampCorrect = 1.0;
    std::array<Complex, StreamFormat::Samples> m_rxIn{};
    std::array<Complex, StreamFormat::Samples> m_rxOut{};
    std::array<Complex, StreamFormat::Samples> m_txIn{};
    std::array<Complex, StreamFormat::Samples> m_txOut{};
    std::unique_ptr<Turn> m_turn;

    Count m_receivePackets, m_transmitRequests, m_answers, m_answerFailures, m_repeats,
        m_realignments, m_unmatched, m_engineRefused, m_telemetry, m_buttonRecords, m_foreign,
        m_wrongSize, m_ignored;
};

#endif // STREAM_H
