/*
 * Declares the DSP channel that is opened on a client. Samples reach it through a ring buffer and
 * results go to a destination buffer, with source, destination and transmit sample rates set
 * separately. Modulation, AGC, ANF, filter, heterodyne, volume and CW pitch each have a setter and
 * getter. process() does the work, and the channel emits readyRead and smeter.
 */
#ifndef DSPCHANNELABSTRACT_H
#define DSPCHANNELABSTRACT_H

#include <QObject>
#include <memory>

#include "contractglobal.h"
#include "norlundcomplex.h"
#include "ringbuffer.h"

class ClientAbstract;
class SmartBufferEvent;

class CONTRACT_EXPORT DspChannelAbstract : public QObject
{
    Q_OBJECT
public:
    // Fixed int underneath: any integer a client sends is a valid value.
    enum Modulation : int {
        AM = 0,
        SAM = 1,
        DSB = 2,
        LSB = 3,
        USB = 4,
        CW = 5,
        NFM = 6,
        WFM = 7
    };
    // Also int-based, running from Off = 0 to VeryFast = 4; other int values are representable as
    // well.
    enum AgcMode : int {
        Off = 0,
        Slow = 1,
        Medium = 2,
        Fast = 3,
        VeryFast = 4
    };

    explicit DspChannelAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void open(ClientAbstract* client) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    virtual RingBuffer<Complex>* srcBuffer() = 0;
    virtual SmartBufferEvent* dstBuffer() = 0;
    // Unlike dstBuffer's raw pointer, this returns a shared_ptr, so whoever holds it shares
    // ownership of the IQ buffer.
    virtual std::shared_ptr<SmartBufferEvent> iqBuffer() = 0;
    virtual void setDstBuffer(SmartBufferEvent* buffer) = 0;
    virtual void writeToDst(Complex* data, uint count) = 0;
    virtual void clearTx() = 0;
    // The buffering time is in milliseconds, as a ushort, so at most 65535 ms.
    virtual void setTxBuffering(ushort ms) = 0;
    virtual void setSrcSampleRate(Real rate) = 0;
    virtual Real srcSampleRate() const = 0;
    virtual void setDstSampleRate(Real rate) = 0;
    virtual Real dstSampleRate() const = 0;
    virtual void setTxSampleRate(Real rate) = 0;
    virtual Real txSampleRate() const = 0;
    virtual void setModulation(DspChannelAbstract::Modulation modulation) = 0;
    virtual DspChannelAbstract::Modulation modulation() const = 0;
    virtual void setAgcGainMinimum(Real gain) = 0;
    virtual Real agcGainMinimum() const = 0;
    virtual void setAgcGainMaximum(Real gain) = 0;
    virtual Real agcGainMaximum() const = 0;
    virtual void setAgcEnable(bool enable) = 0;
    virtual bool agcEnable() = 0;
    virtual void setAgcMode(DspChannelAbstract::AgcMode mode) = 0;
    virtual DspChannelAbstract::AgcMode agcMode() const = 0;
    virtual void setAnfEnable(bool enable) = 0;
    virtual bool anfEnable() = 0;
    virtual void setVolume(Real volume) = 0;
    virtual Real volume() = 0;
    virtual void setHeterodyne(Real freq) = 0;
    virtual Real heterodyne() = 0;
    // Both edges are set in one call but read back separately.
    virtual void setFilter(Real low, Real high) = 0;
    virtual Real filterLow() const = 0;
    virtual Real filterHigh() const = 0;
    virtual void setCwPitch(Real pitch) = 0;
    virtual Real cwPitch() const = 0;
    virtual void process() = 0;

signals:
    void readyRead();
    // Carries the signal level as a Real in dBm.
    void smeter(Real dbm);
};

#endif // DSPCHANNELABSTRACT_H
