#ifndef DEVICE_H
#define DEVICE_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QVector>

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "cmdhdr.h"
#include "cwparam.h"
#include "keldhdr.h"
#include "modelprofile.h"
#include "status.h"

class QTimer;
class QUdpSocket;

// The command link to one transceiver and its command set. The link thread owns the
// UDP socket bound to the device's control port number; it matches answers to queued
// requests and re-sends those that stay unanswered. A caller that waits for its answer
// runs nested event loops in its own thread meanwhile.
//
// Revision A (Pimbrel): requests carry a CRC-32; the thread runs an event loop with a
// 5 ms re-send timer (running only while unwaited requests are queued); a waiting
// request is sent once and fails after 4 time-outs.
// Revision B (Tessmor, Halvar): the thread polls; every request goes out up to six
// times, one time-out apart, and then fails.
class Device : public QThread
{
    Q_OBJECT
public:
    using Protocol = ModelProfile::Protocol;
    using ReceiversId = quint32;
    using SampleRateId = quint32;
    using PreampId = quint32;
    using RxId = quint32;
    using RxAntId = quint32;
    using TxAntId = quint32;
    using Calibration = std::array<double, Protocol::calibrationCount>;

    static constexpr double maxFrequency = 160000000.0; // Hz
    static constexpr quint32 maxPreamp = 3;

    struct QueueItem {
        enum State { Failed = -1, Pending = 0, Answered = 1 };
        quint32 sendCount = 0;
        bool wait = false;
        quint32 timeoutMs = ModelProfile::commandTimeoutMs;
        quint64 id = 0;
        qint32 state = Pending;
        QByteArray data; // the request; the whole answer once answered
        QElapsedTimer timer;
    };
    using Item = std::shared_ptr<QueueItem>;

    explicit Device(QObject* parent = nullptr);
    ~Device() override;

    Status open(const QHostAddress& address, unsigned short port);
    Status close();
    bool isOpen() const;
    // Queues `data`; with `wait`, blocks until answered (`data` becomes the answer,
    // true) or failed (`data` cleared, false).
    bool write(QByteArray& data, bool wait, int timeoutMs);
    bool waitPortOpen();
    Calibration rootCalibration() const;

    QHostAddress address() const { return m_address; }
    quint16 port() const { return m_port; }
    bool isStreaming() const { return m_streaming; }
    // Datagrams dropped on arrival: wrong sender, or shorter than a header.
    quint64 droppedCount() const { return m_dropped; }

    // The command set. Unless stated otherwise: NotOpen, BadArgument, NoAnswer,
    // Error (failure status in the answer) or Ok.
    Status startStream(ReceiversId receivers, SampleRateId rate);
    Status stopStream();
    Status setPreamp(PreampId preamp, bool lna, bool wait);
    Status setTrxMode(bool tx, bool wait);
    Status setExtCtrl(unsigned int value, bool wait);          // revision A
    Status setExtCtrl(QVector<unsigned char>& data, bool wait); // revision B, 26 bytes
    Status setRxFrequency(RxId rx, double freq, bool wait);
    Status setTxFrequency(double freq, bool wait);
    Status readRootCalibrations();
    Status setDrive(double level, bool wait);
    Status setMonEnable(bool enable, bool wait);
    Status setMonVolume(double volume, bool wait);
    Status getInfo(KELD_HDR* info);
    Status needUpdate(bool* update);
    Status setLpf(bool enable, bool wait);
    Status setExternalReference(bool enable, bool wait);
    Status setCwParam(CWPARAM& param, bool wait);
    Status setKeyer(bool key);
    Status setKeyer(bool dash, bool dot);
    Status setPa(bool enable, bool wait);
    Status setToneMode(bool enable, bool wait);
    Status checkToneMode(bool* enable);
    Status setAntSwitch(RxAntId input, TxAntId output); // revision B

    // A command with one 32-bit value, queued without waiting, whose outcome its sender
    // collects later: for a command repeated until the device confirms it, without a
    // nested event loop in the sender's thread. Null when the link is not open.
    Item post(quint16 code, quint32 value);
    // How a posted request went: nothing while the link still waits for its answer,
    // then Ok, Error (the device answered with a failure), NoAnswer, or NotOpen (the
    // link closed first).
    std::optional<Status> outcome(const Item& item);
    // Takes a posted request off the link: no copy of it goes out any more.
    void withdraw(const Item& item);

    // Building blocks for further command sets on this link (the boot loader):
    // a request of `code` with the given first byte, argument and status word ...
    static QByteArray makeRequest(quint16 code, const QByteArray& payload = QByteArray(), quint32 arg = 0,
                                  quint8 id = ModelProfile::deviceId,
                                  quint32 status = Protocol::requestStatus);
    // ... and its exchange: `request` becomes the answer. `notAnswered` is returned
    // when the link reports no answer; with `checkStatus`, a status word other than
    // `success` is Error, whatever follows the header; an answer shorter than
    // `minAnswer` counts as none (NoAnswer).
    Status transact(QByteArray& request, bool wait, int timeoutMs, int minAnswer = CMD_HDR::size,
                    bool checkStatus = true, quint32 success = Protocol::successStatus,
                    Status notAnswered = NoAnswer);

protected:
    void run() override;

private:
    Item newItem(const QByteArray& data, bool wait, int timeoutMs);
    bool addInQueue(const Item& item);
    Item waitCmd(const Item& item);
    // Checks an arriving datagram; its command code, or -1 when it is dropped.
    int acceptedCode(const QByteArray& datagram, const QHostAddress& sender);
    Status sendValue(quint16 code, quint32 value, bool wait);
    void setCalibration(const Calibration& values);

    // Revision A
    void runA();
    void onReadyRead();
    void checkSend();
    void transmit(const QByteArray& datagram);
    void postToLinkThread(std::function<void()> call);
    // Revision B
    void runB();
    void sendPhase(QUdpSocket& socket);
    void receivePhase(QUdpSocket& socket);
    void sweep();
    void idleWait(int socketFd);
    void failPending();
    void wake();

    std::atomic<bool> m_opened {false};
    std::atomic<bool> m_streaming {false};
    quint16 m_port = ModelProfile::controlPort;
    QHostAddress m_address;
    quint32 m_addressV4 = 0;
    std::atomic<quint64> m_nextId {0};
    std::atomic<quint64> m_dropped {0};

    mutable std::mutex m_calibrationLock; // guards m_calibration only
    Calibration m_calibration;

    // Revision A: m_mutex guards both lists; m_socketLock serialises every use of the
    // socket (first transmissions come from callers' threads). Order: m_mutex, then
    // m_socketLock.
    std::mutex m_mutex;
    QList<Item> m_waitList;
    std::list<Item> m_resendList;
    std::mutex m_socketLock;
    QUdpSocket* m_socket = nullptr;
    QTimer* m_resendTimer = nullptr; // lives in the link thread; guarded by m_socketLock
    std::atomic<quint8> m_bindPending {0};

    // Revision B: the link thread takes m_sendLock then m_answerLock in its send phase
    // and m_answerLock then m_sendLock in its sweep; callers take one at a time.
    QMutex m_sendLock;
    QMutex m_answerLock;
    QList<Item> m_sendList;   // waiting to be transmitted, head first
    QList<Item> m_answerList; // transmitted, waiting for an answer
    int m_wakeFd = -1;        // eventfd that ends the idle wait of the link thread
};

#endif // DEVICE_H
