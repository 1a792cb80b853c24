#ifndef FERROWDRIVER_H
#define FERROWDRIVER_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>

#include <array>
#include <atomic>

#include "ferrowwire.h"

class FerrowDevice;
class SondrelAbstract;

// The receiver's 36-byte information record, as its information reply carries it.
using FerrowInfoRecord = std::array<unsigned char, FerrowWire::informationRecordSize>;

// The command layer of one FerrowDDC receiver. Its thread hands queued requests to
// the link, matches replies to requests by command code, re-sends late requests and
// gives a request up after five re-sends. The command methods build the requests;
// the waiting ones block their caller until the reply or the give-up.
class FerrowDriver : public QThread
{
    Q_OBJECT
public:
    struct QueueItem {
        quint32 resendCount = 0;
        bool wait = false;
        quint32 timeoutMs = 20;
        quint64 id = 0;
        qint32 status = 0; // 0 pending, 1 answered, -1 given up
        QByteArray data;   // the request; the whole reply once a waiting request is answered
        qint64 sentTime = 0; // steady clock, ns, of the last hand-over to the link
    };

    // The receiver's calibration; 0 dB until the first good read.
    struct RootCoefficient {
        std::array<double, FerrowWire::calibrationLevelCount> levelCorrection{};
        double frequencyCorrection = 0.0;
    };

    static constexpr int maxResends = 5;
    static constexpr int repliesPerTurn = 20;
    static constexpr int turnSleepMs = 10;
    static constexpr quint64 maxTenthsHz = 8000000000ULL; // 800 MHz
    // The receiver's level trims are a few dB; a block beyond this bound is broken,
    // however sound its CRC, and would bury or blow up the stream.
    static constexpr double maxLevelCorrectionDb = 60.0;

    explicit FerrowDriver(SondrelAbstract* dsp, QObject* parent = nullptr);
    ~FerrowDriver() override;

    bool open(const QHostAddress& address, quint16 port);
    // Ends every waiting command at once; safe from any thread, also while another
    // thread waits in a command.
    void abort();
    void close();
    bool isOpen() const { return m_opened.load(); }
    bool isStart() const { return m_started.load(); }

    bool Start(int rateIndex, int receivers);
    bool Stop();
    void setPreamp(unsigned int index);
    void setLpf(bool on);
    void setExtCtrl(unsigned int bits);
    void setFrontEnd(unsigned short value);
    void setFreq(unsigned int receiver, double hz);
    bool readRootCalibrations(FerrowDriver::RootCoefficient* coefficients, bool* crcOk);
    bool information(FerrowInfoRecord* record);

    RootCoefficient rootCoefficient() const;
    double selectedLevelCorrection() const;
    FerrowDevice* device() const { return m_device; }

protected:
    void run() override;

private:
    static qint64 now();
    QueueItem* makeItem(FerrowWire::Command code, const QByteArray& payload, bool wait, quint32 timeoutMs,
                        quint32 argument = 0);
    bool addInQueue(QueueItem* item);
    QueueItem* waitCmd(quint64 id);
    void sendQueued();
    void commandProcess(const QByteArray& reply);
    void updateCommand();
    bool timeoutRule(QueueItem* item, qint64 time, QList<QueueItem*>& late);
    void requeueLate(QList<QueueItem*>& late);
    void dropPending(const QList<QueueItem*>& remove, const QList<QueueItem*>& late);
    void failWaiting();
    void send(FerrowWire::Command code, const QByteArray& payload, quint32 argument = 0);
    QByteArray startPayload(int rateIndex, int receivers) const;
    static bool decodeCalibration(const unsigned char* data, RootCoefficient* out);
    void applyGain();

    SondrelAbstract* const m_dsp;
    FerrowDevice* const m_device;
    std::atomic<quint64> m_nextId{0};
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_started{false};
    mutable QMutex m_pendingLock;
    QMutex m_sendLock;
    QList<QueueItem*> m_sendQueue;
    QList<QueueItem*> m_pendingList;
    std::atomic<bool> m_attenuatorOn{false};
    mutable QMutex m_coefficientLock;
    RootCoefficient m_rootCoefficient;
};

#endif // FERROWDRIVER_H
