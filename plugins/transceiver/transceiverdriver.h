#ifndef TRANSCEIVERDRIVER_H
#define TRANSCEIVERDRIVER_H

#include <QList>
#include <QMetaObject>

#include <array>
#include <atomic>
#include <mutex>

#include "sdrdriverabstract.h"

class SdrDeviceInfo;
class SdrDeviceInfoAbstract;
class TransceiverControl;

// The transceiver as the host's device binding sees it: translates the driver
// interface (rate ids, driver parameter objects, transmit on or off) into calls on a
// control object made at every open, keeps the last value of every setting and
// replays them at every start, keeps each receive frequency inside the band of the
// current rate and passes the telemetry on.
//
// The host starts and stops from a client's worker thread and sends settings from
// the main thread; every operation holds the driver's call lock. A stop that arrives
// while a start waits for the device (in that start's nested event loop) is obeyed,
// and the start then ends without marking the driver started.
class TransceiverDriver : public SdrDriverAbstract
{
    Q_OBJECT
public:
    static const QString m_model;

    TransceiverDriver(const SdrDeviceInfoAbstract& info, QObject* parent = nullptr);
    ~TransceiverDriver() override;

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

    // The control object of the last open (null before the first).
    TransceiverControl* control() const { return m_control; }
    double oscLow() const;
    double oscHigh() const;

private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    void setAttenuator(int preamp);
    void setLpf(bool on);
    void setFrequency(int rx, double hz);
    void setExtCtrl(quint8 rx, quint8 tx);
    bool switchTransmitter(quint8 tx, bool on, double freq, bool tone);
    void connectTelemetry();
    void disconnectTelemetry();
    bool startInterrupted(quint64 startId, quint64 stops) const;
    void warnStatus(const char* function, int line, int status);

    mutable std::recursive_mutex m_callLock;
    TransceiverControl* m_control = nullptr;
    SondrelAbstract* m_dsp = nullptr;
    int m_status = 0;
    int m_preamp = 0;
    bool m_lpf = true;
    std::atomic<bool> m_open {false};
    std::atomic<bool> m_started {false};
    bool m_pll = false;
    bool m_paKey = false;
    int m_rateId = 0;
    SdrDeviceInfo* m_info;
    int m_extCtrlRx = 0;
    int m_extCtrlTx = 0;
    std::array<double, 2> m_frequency {};
    QList<QMetaObject::Connection> m_telemetry;
    quint64 m_starts = 0;
    quint64 m_stops = 0;
};

#endif // TRANSCEIVERDRIVER_H
