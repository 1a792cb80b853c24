/*
 * Interface of one SDR driver. It opens and closes the device, takes a Sondrel DSP and starts and
 * stops streaming with a sample-rate id and a receiver count. Settings go in and out as JSON.
 * Transmit, drive and CW methods have default bodies that do nothing or return false, so only
 * transceiver drivers need to override them. The signals report a stop and device telemetry as
 * floats.
 */
#ifndef SDRDRIVERABSTRACT_H
#define SDRDRIVERABSTRACT_H

#include <QJsonObject>
#include <QObject>

#include "contractglobal.h"

class SondrelAbstract;
class SdrDeviceInfoAbstract;

class CONTRACT_EXPORT SdrDriverAbstract : public QObject
{
    Q_OBJECT
public:
    // CW keyer settings handed to a transceiver.
    struct CwParam {
        bool enable = true;
        bool breakIn = false;
        bool iambic = true;
        bool reversePaddle = false;
        quint32 breakInTimeout = 10; // ms
        quint32 wpm = 30;            // words per minute
        quint32 pitch = 700;         // Hz
        quint32 front = 7;           // ms
        quint32 width = 60;          // percent
    };

    explicit SdrDriverAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual void setDsp(SondrelAbstract& dsp) = 0;
    virtual void start(int sampleRateId, int receivers) = 0;
    virtual bool isStart() const = 0;
    virtual void stop() = 0;
    virtual void setParam(const QJsonObject& param) = 0;
    virtual QJsonObject param() const = 0;
    // Receive-only drivers keep the following defaults.
    virtual void setCwParam(const SdrDriverAbstract::CwParam& param) { Q_UNUSED(param) }
    virtual SdrDeviceInfoAbstract* info() const = 0;
    // The default refuses the request with false and leaves tx, on and freq untouched.
    virtual bool setTx(quint8 tx, bool on, double freq)
    {
        Q_UNUSED(tx) Q_UNUSED(on) Q_UNUSED(freq)
        return false;
    }
    // Same refusal for a transmit tone.
    virtual bool setTxTone(quint8 tx, bool on, double freq)
    {
        Q_UNUSED(tx) Q_UNUSED(on) Q_UNUSED(freq)
        return false;
    }
    // Drive level, keyer and paddle calls are ignored by default.
    virtual void setDrive(quint8 tx, float level) { Q_UNUSED(tx) Q_UNUSED(level) }
    virtual void setCwKeyer(bool key) { Q_UNUSED(key) }
    virtual void setCwDashDot(bool dash, bool dot) { Q_UNUSED(dash) Q_UNUSED(dot) }

signals:
    // The name is used as it stands; it carries no arguments, while each telemetry signal below
    // carries one float.
    void stoped();
    void txPowerChanged(float value);
    void txSwrChanged(float value);
    void sdrTempChanged(float value);
    void sdrSupplyVoltage(float value);
    void sdrSupplyCurrent(float value);
};

#endif // SDRDRIVERABSTRACT_H
