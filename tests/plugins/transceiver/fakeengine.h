#ifndef FAKEENGINE_H
#define FAKEENGINE_H

#include <atomic>

#include "sondrelabstract.h"

// A DSP engine that only records what a driver asks of it.
class FakeEngine : public SondrelAbstract
{
public:
    void setNoiseBlancer(bool, int) override {}
    void setReceivers(int count) override { m_receivers = count; }
    int receivers() const override { return m_receivers; }
    void setTransmitters(int) override {}
    int transmitters() const override { return 1; }
    void open() override
    {
        ++opens;
        m_open = true;
    }
    bool close() override
    {
        ++closes;
        const bool was = m_open;
        m_open = false;
        return was;
    }
    bool isOpen() const override { return m_open; }
    void addChannel(DspChannelAbstract*, int) override {}
    bool removeChannel(DspChannelAbstract*) override { return false; }
    void setSrcSampleRate(int receiver, Real rate) override
    {
        srcReceiver = receiver;
        srcRate = rate;
    }
    Real srcSampleRate(int) const override { return srcRate; }
    void setDstSampleRate(int, Real) override {}
    Real dstSampleRate(int) const override { return 48000; }
    void setTxSampleRate(Real rate) override { txRate = rate; }
    Real txSampleRate() const override { return txRate; }
    void setSpectrumSize(int) override {}
    int spectrumSize() const override { return 16384; }
    void setCwPitch(Real) override {}
    void readSpectrumRx(int, float*, int) override {}
    void readSpectrumTx(int, float*, int) override {}
    void readSpectrumBx(int, float*, int) override {}
    bool callbackRx(Complex*, Complex*, int, int) override { return m_open; }
    bool callbackTx(Complex*, Complex* out, int count, int) override
    {
        for (int i = 0; i < count; ++i)
            out[i] = Complex {0.0, 0.0};
        return m_open;
    }
    bool callbackBs(Complex*, int, int) override { return false; }

    std::atomic<int> opens {0};
    std::atomic<int> closes {0};
    int srcReceiver = 0;
    Real srcRate = 0;
    Real txRate = 48000;

private:
    std::atomic<bool> m_open {false};
    int m_receivers = 1;
};

#endif // FAKEENGINE_H
