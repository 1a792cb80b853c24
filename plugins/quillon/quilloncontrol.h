#ifndef QUILLONCONTROL_H
#define QUILLONCONTROL_H

#include <QList>
#include <QRecursiveMutex>
#include <QStringList>

#include "sdrdriverabstract.h"

class CalibrationControl;
class QuillonDriver;
class SdrDeviceInfo;
class SdrDeviceInfoAbstract;

// The Quillon receiver as the host drives it: keeps the tuned frequency, the
// preamplifier setting and the calibration across stops and starts, turns the driver
// parameter object into driver calls and steps the preamplifier on the automatic
// control's requests.
//
// The host calls it from its main thread and from client worker threads (start and
// stop). `m_callLock` serialises open, close, start, stop and the calibration
// transfers; the settings sit under the short `m_stateLock`, which is never held while
// the bridge opens, the EEPROM is read or a pause runs. A setting that arrives while a
// start runs is stored and sent when the start is done, so the main thread never
// waits for a start.
class QuillonControl : public SdrDriverAbstract
{
    Q_OBJECT
public:
    static const QStringList quillonParam;
    static constexpr int StartPauseMs = 20;
    static constexpr float MaxPreampDb = 6.0f;
    static constexpr float MinPreampDb = -31.5f;

    explicit QuillonControl(SdrDeviceInfoAbstract* info, QObject* parent = nullptr);
    ~QuillonControl() override;

    bool open() override;
    bool isOpen() const override;
    void close() override;
    void setDsp(SondrelAbstract& dsp) override;
    void start(int sampleRateId, int receiverCount) override;
    bool isStart() const override;
    void stop() override;
    void setParam(const QJsonObject& param) override;
    QJsonObject param() const override;
    SdrDeviceInfoAbstract* info() const override;

    void setFreq(double hz);
    double freq() const;
    float preamp() const;
    CalibrationControl* calibration() const { return m_calibration; }
    QuillonDriver* driver() const;

    static QList<QString> discover();
    static int deviceCount();
    static QString serialNumber();

public slots:
    void setBypass(bool enable);
    void setAdcReg(ushort data);
    void setAdcReset(bool state);
    void setPreamp(float value);
    void setUserPreampCoeff(double value);
    void setUserFreqCoeff(double value);
    void setAdminPreampCoeff(double value);
    void setAdminFreqCoeff(double value);
    void setReadCalibrations();
    void setWriteCalibrations();

private slots:
    void onFreqCoeff(double value);
    void onDeltaPreamp(int delta);

private:
    // What a start sent, so that its end can resend what changed meanwhile.
    struct Sent {
        double freq = 0.0;
        double factor = 1.0;
        bool bypass = false;
    };

    void applyPreamp(float dB);
    QuillonDriver* beginStart(const char* where);
    void endStart(QuillonDriver* driver, const Sent& sent);
    void readCalibrations(QuillonDriver* driver);
    void sendFreqLocked();

    mutable QRecursiveMutex m_callLock;
    mutable QRecursiveMutex m_stateLock;
    bool m_starting = false;
    QuillonDriver* m_driver = nullptr;
    SondrelAbstract* m_dsp = nullptr;
    SdrDeviceInfo* m_info;
    CalibrationControl* m_calibration;
    QList<QMetaObject::Connection> m_connections;
    bool m_open = false;
    double m_freq = 1800000.0;
    int m_sampleRate = 48000;
    bool m_bypass = false;
    float m_preamp = 0.0f;
    double m_freqFactor = 1.0;
};

#endif // QUILLONCONTROL_H
