#ifndef TRANSCEIVERABSTRACT_H
#define TRANSCEIVERABSTRACT_H

#include <QHostAddress>
#include <QObject>
#include <QString>

// The operations of a transceiver control object, in the terms of the device: status
// codes as results (see status.h), getter values through out pointers. Transmitter
// (tx) and receiver (rx) indexes are 0 and 1. The antenna and VHF amplifier
// operations mean something only in the second protocol revision; the first answers
// them with "not supported".
class TransceiverAbstract : public QObject
{
    Q_OBJECT
public:
    using PreampId = quint32;
    using SampleRateId = quint32;
    using RxAntId = quint32;
    using TxAntId = quint32;

    explicit TransceiverAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual int open(const QHostAddress& address, quint16 port) = 0;
    virtual int close() = 0;
    virtual bool isOpen() = 0;
    virtual QString getSdrInfo() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual bool isStart() = 0;
    virtual int setPreamp(PreampId id) = 0;
    virtual PreampId preamp() = 0;
    virtual int setVhfLna(bool on) = 0;
    virtual bool vhfLna() const = 0;
    virtual int setReceivers(uint count) = 0;
    virtual uint receivers() const = 0;
    virtual int setRxInput(RxAntId id) = 0;
    virtual int setTxOutput(TxAntId id) = 0;
    virtual int setSampleRate(SampleRateId id) = 0;
    virtual SampleRateId sampleRate() const = 0;
    virtual int setRxFrequency(uint rx, double hz) = 0;
    virtual double rxFrequency(uint rx, bool* ok) = 0;
    virtual int setTxFrequency(uint tx, double hz) = 0;
    virtual double txFrequency(uint tx, bool* ok) = 0;
    virtual int setTrxMode(uint tx, bool on) = 0;
    virtual bool trxMode(uint tx) const = 0;
    virtual int setRxExtCtrl(uint rx, uchar value) = 0;
    virtual int rxExtCtrl(uint rx, uchar* out) = 0;
    virtual int setTxExtCtrl(uint tx, uchar value) = 0;
    virtual int txExtCtrl(uint tx, uchar* out) = 0;
    virtual int setPa(uint tx, bool on) = 0;
    virtual int pa(uint tx, bool* out) = 0;
    virtual int setRxLpf(bool on) = 0;
    virtual int rxLpf(bool* out) = 0;
    virtual int setExternalReference(bool on) = 0;
    virtual int externalReference(bool* out) = 0;
    virtual int setDisableAudioOut(bool on) = 0;
    virtual int disableAudioOut(bool* out) = 0;
    virtual int setDrive(uint tx, double level) = 0;
    virtual int drive(uint tx, double* out) = 0;
    virtual int setMonVolume(uint tx, double volume) = 0;
    virtual int monVolume(uint tx, double* out) = 0;
    virtual int setMonEnable(uint tx, bool on) = 0;
    virtual int monEnable(uint tx, bool* out) = 0;
    virtual int isNeedFirmwareUpdate(bool* out) const = 0;
    virtual int firmwareUpdate() = 0;

signals:
    void power(double value);
    void swr(double value);
    void temperature(double value);
    void voltageSupply(double value);
    void firmware(uint step, uint progress);
    void firmwareDone();
    void firmwareFailure();
};

#endif // TRANSCEIVERABSTRACT_H
