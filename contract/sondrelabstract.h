/*
 * Interface of the DSP engine, run as a QThread. It holds receiver and transmitter counts,
 * per-receiver source and destination sample rates, a transmit rate, channels attached to
 * receivers and a spectrum size. Three callbacks take blocks of Complex samples with a count and a
 * receiver or transmitter index. Signals announce new spectra, audio output and S-meter readings.
 */
#ifndef SONDRELABSTRACT_H
#define SONDRELABSTRACT_H

#include <QThread>

#include "contractglobal.h"
#include "norlundcomplex.h"

class DspChannelAbstract;

class CONTRACT_EXPORT SondrelAbstract : public QThread
{
    Q_OBJECT
public:
    explicit SondrelAbstract(QObject* parent = nullptr) : QThread(parent) {}

    virtual void setNoiseBlancer(bool enable, int receiver) = 0;
    virtual void setReceivers(int count) = 0;
    virtual int receivers() const = 0;
    virtual void setTransmitters(int count) = 0;
    virtual int transmitters() const = 0;
    virtual void open() = 0;
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    virtual void addChannel(DspChannelAbstract* channel, int receiver) = 0;
    virtual bool removeChannel(DspChannelAbstract* channel) = 0;
    // Rates are set and read per receiver index as Real, which is a double.
    virtual void setSrcSampleRate(int receiver, Real rate) = 0;
    virtual Real srcSampleRate(int receiver) const = 0;
    virtual void setDstSampleRate(int receiver, Real rate) = 0;
    virtual Real dstSampleRate(int receiver) const = 0;
    virtual void setTxSampleRate(Real rate) = 0;
    virtual Real txSampleRate() const = 0;
    virtual void setSpectrumSize(int size) = 0;
    virtual int spectrumSize() const = 0;
    virtual void setCwPitch(Real pitch) = 0;
    // The spectrum reads take a float array supplied by the caller and its length, for one
    // receiver index.
    virtual void readSpectrumRx(int receiver, float* data, int length) = 0;
    virtual void readSpectrumTx(int receiver, float* data, int length) = 0;
    virtual void readSpectrumBx(int receiver, float* data, int length) = 0;
    // The Rx and Tx callbacks take separate in and out blocks of count samples; callbackBs takes a
    // single block.
    virtual bool callbackRx(Complex* in, Complex* out, int count, int receiver) = 0;
    virtual bool callbackTx(Complex* in, Complex* out, int count, int transmitter) = 0;
    virtual bool callbackBs(Complex* data, int count, int receiver) = 0;

signals:
    void spectrumRxChanged(int receiver);
    void spectrumTxChanged(int receiver);
    void spectrumBsChanged(int receiver);
    void audioOutChanged(int receiver, int channel);
    void smeter(int receiver, int channel, Real dbm);
};

#endif // SONDRELABSTRACT_H
