#ifndef NULLENGINE_H
#define NULLENGINE_H

#include "sondrelabstract.h"

// An engine that is always open, takes every receive block, has nothing to transmit
// and forgets every setting. Test and benchmark engines derive from it and override
// only what they record or answer.
class NullEngine : public SondrelAbstract
{
public:
    explicit NullEngine(QObject* parent = nullptr);

    void setNoiseBlancer(bool enable, int receiver) override;
    void setReceivers(int count) override;
    int receivers() const override;
    void setTransmitters(int count) override;
    int transmitters() const override;
    void open() override;
    bool close() override;
    bool isOpen() const override;
    void addChannel(DspChannelAbstract* channel, int receiver) override;
    bool removeChannel(DspChannelAbstract* channel) override;
    void setSrcSampleRate(int receiver, Real rate) override;
    Real srcSampleRate(int receiver) const override;
    void setDstSampleRate(int receiver, Real rate) override;
    Real dstSampleRate(int receiver) const override;
    void setTxSampleRate(Real rate) override;
    Real txSampleRate() const override;
    void setSpectrumSize(int size) override;
    int spectrumSize() const override;
    void setCwPitch(Real pitch) override;
    void readSpectrumRx(int receiver, float* data, int length) override;
    void readSpectrumTx(int receiver, float* data, int length) override;
    void readSpectrumBx(int receiver, float* data, int length) override;
    bool callbackRx(Complex* in, Complex* out, int count, int receiver) override;
    bool callbackTx(Complex* in, Complex* out, int count, int transmitter) override;
    bool callbackBs(Complex* data, int count, int receiver) override;
};

#endif // NULLENGINE_H
