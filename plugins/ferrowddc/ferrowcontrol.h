#ifndef FERROWCONTROL_H
#define FERROWCONTROL_H

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QRecursiveMutex>
#include <QStringList>

#include <array>

#include "receiver.h"
#include "sdrdriverabstract.h"

class FerrowDriver;
class SdrDeviceInfo;

// What the receiver tells about itself when asked for its information record.
struct FerrowInformation {
    QString model;
    QString serial;      // as found by the search
    QByteArray head;     // record bytes 0-11
    QByteArray middle;   // record bytes 16-19
    QByteArray tail;     // record bytes 28-35
    QString serialText;  // built from the record like the search's serial
};

// The driver of one FerrowDDC receiver as the host sees it. It keeps the receiver's
// settings, so that what is set while the receiver is closed or stopped reaches it
// at the next start, and makes a new command layer at every open.
//
// Calls come from two threads: start and stop from the worker thread of the client
// that takes or leaves the device, settings from the main thread. Open, close,
// start and stop are serialised by the call lock; settings only take the state
// lock, which no call holds while it waits on the receiver, so settings never wait
// for a start. close first ends any command that waits, so it never waits long.
class FerrowControl : public SdrDriverAbstract
{
    Q_OBJECT
public:
    static const QString m_model;
    static const QStringList ferrowDDCParam;

    explicit FerrowControl(const Receiver& receiver, QObject* parent = nullptr);
    ~FerrowControl() override;

    bool open() override;
    bool isOpen() const override;
    void close() override;
    void setDsp(SondrelAbstract& dsp) override;
    void start(int sampleRateId, int receivers) override;
    bool isStart() const override;
    void stop() override;
    void setParam(const QJsonObject& param) override;
    QJsonObject param() const override;
    SdrDeviceInfoAbstract* info() const override;

    void setAttenuator(bool on);
    void setLpf(bool on);
    void setExtCtrl(quint8 value);
    void setFrontEnd(quint16 value);
    void setFrequency(int receiver, double freq);
    double oscLow() const;
    double oscHigh() const;
    FerrowInformation information(bool& ok);

    // The command layer of the last open, for tests; null before the first open.
    FerrowDriver* driver() const;

private:
    void applyStoredSettings();
    static void localWait(int ms);

    mutable QRecursiveMutex m_callLock;
    mutable QMutex m_stateLock;
    FerrowDriver* m_driver = nullptr;
    SondrelAbstract* m_dsp = nullptr;
    const Receiver m_receiver;
    bool m_attenuator = false;
    bool m_lpf = true;
    bool m_opened = false;
    bool m_started = false;
    bool m_pll = false;
    quint8 m_extCtrl = 0;
    quint16 m_frontEnd = 0;
    int m_rateIndex = 0;
    SdrDeviceInfo* m_info = nullptr;
    std::array<double, 2> m_frequency{};
};

#endif // FERROWCONTROL_H
