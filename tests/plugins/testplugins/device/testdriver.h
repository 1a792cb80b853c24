#ifndef TESTDRIVER_H
#define TESTDRIVER_H

#include <QJsonObject>
#include <QMutex>
#include <atomic>
#include <mutex>
#include <thread>

#include "sdrdriverabstract.h"

class SondrelAbstract;
class TestDeviceFamily;
class TestDeviceInfo;

// A driver whose stream thread, while started, hands the engine a test signal: a
// tone at a known offset plus noise, 200 samples per receiver per call, paced at the
// chosen sample rate. A transceiver also takes 200 transmit samples per block and,
// while transmitting, reports telemetry about every 100 ms. Every call is logged
// under the tag "driver:<serial>". With CALL_LOCK set, every call holds one recursive
// lock, across a waiting start too, as the transceiver drivers do. With CLOCK_LEVEL_S
// set to P seconds, the tone's power tells the time instead: 10 log10 |s|^2 runs from
// -120 dB to -20 dB over every P seconds of the monotonic clock (CLOCK_MONOTONIC, as
// a test reads it), so a level that reaches a client says when its samples were made.
class TestDriver : public SdrDriverAbstract
{
    Q_OBJECT
public:
    static constexpr int BlockSize = 200;

    TestDriver(const SdrDeviceInfoAbstract& info, const TestDeviceFamily& family, QObject* parent = nullptr);
    ~TestDriver() override;

    bool open() override;
    bool isOpen() const override;
    void close() override;
    void setDsp(SondrelAbstract& dsp) override;
    void start(int sampleRateId, int receivers) override;
    bool isStart() const override;
    void stop() override;
    void setParam(const QJsonObject& param) override;
    QJsonObject param() const override;
    void setCwParam(const SdrDriverAbstract::CwParam& param) override;
    SdrDeviceInfoAbstract* info() const override;
    bool setTx(quint8 tx, bool on, double freq) override;
    bool setTxTone(quint8 tx, bool on, double freq) override;
    void setDrive(quint8 tx, float level) override;
    void setCwKeyer(bool key) override;
    void setCwDashDot(bool dash, bool dot) override;

private:
    void log(const QString& call, const QString& arguments = QString()) const;
    void stream(double rate, int receivers);
    void endStream();
    bool isTransceiver() const;
    std::unique_lock<std::recursive_mutex> hold();

    TestDeviceInfo* m_info;
    QString m_tag;
    bool m_failOpen;
    int m_stopAfterMs;
    int m_startWaitMs;
    int m_closeWaitMs;
    int m_txWaitMs;
    bool m_callLock;
    std::recursive_mutex m_calls;
    double m_toneHz;
    double m_toneAmplitude;
    double m_noiseAmplitude;
    double m_clockLevelS;

    SondrelAbstract* m_dsp = nullptr;
    bool m_open = false;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::atomic<bool> m_txOn{false};
    std::atomic<float> m_drive{1.0f};
    QJsonObject m_param;
    std::atomic<qint64> m_rxBlocks{0};
    std::atomic<qint64> m_rxRefused{0};
    std::atomic<qint64> m_txBlocks{0};
};

#endif // TESTDRIVER_H
