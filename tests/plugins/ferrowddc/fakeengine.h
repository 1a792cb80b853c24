#ifndef FAKEENGINE_H
#define FAKEENGINE_H

#include <QMutex>
#include <QVector>

#include "sondrelabstract.h"

// An engine that only records what a driver hands it.
class FakeEngine : public SondrelAbstract
{
public:
    struct Block {
        int receiver;
        QVector<Complex> samples;
    };

    void setNoiseBlancer(bool, int) override {}
    void setReceivers(int) override {}
    int receivers() const override { return 2; }
    void setTransmitters(int) override {}
    int transmitters() const override { return 0; }
    void open() override
    {
        QMutexLocker lock(&m_lock);
        ++m_opens;
    }
    bool close() override
    {
        QMutexLocker lock(&m_lock);
        ++m_closes;
        return true;
    }
    bool isOpen() const override { return true; }
    void addChannel(DspChannelAbstract*, int) override {}
    bool removeChannel(DspChannelAbstract*) override { return false; }
    void setSrcSampleRate(int receiver, Real rate) override
    {
        QMutexLocker lock(&m_lock);
        m_rateReceiver = receiver;
        m_rate = rate;
    }
    Real srcSampleRate(int) const override { return m_rate; }
    void setDstSampleRate(int, Real) override {}
    Real dstSampleRate(int) const override { return 0; }
    void setTxSampleRate(Real) override {}
    Real txSampleRate() const override { return 48000; }
    void setSpectrumSize(int) override {}
    int spectrumSize() const override { return 0; }
    void setCwPitch(Real) override {}
    void readSpectrumRx(int, float*, int) override {}
    void readSpectrumTx(int, float*, int) override {}
    void readSpectrumBx(int, float*, int) override {}
    bool callbackRx(Complex* in, Complex*, int count, int receiver) override
    {
        QMutexLocker lock(&m_lock);
        m_blocks.append({receiver, QVector<Complex>(in, in + count)});
        return true;
    }
    bool callbackTx(Complex*, Complex*, int, int) override { return false; }
    bool callbackBs(Complex*, int, int) override { return false; }

    QVector<Block> blocks() const
    {
        QMutexLocker lock(&m_lock);
        return m_blocks;
    }
    int opens() const
    {
        QMutexLocker lock(&m_lock);
        return m_opens;
    }
    int closes() const
    {
        QMutexLocker lock(&m_lock);
        return m_closes;
    }
    int rateReceiver() const
    {
        QMutexLocker lock(&m_lock);
        return m_rateReceiver;
    }
    Real rate() const
    {
        QMutexLocker lock(&m_lock);
        return m_rate;
    }

private:
    mutable QMutex m_lock;
    QVector<Block> m_blocks;
    int m_opens = 0;
    int m_closes = 0;
    int m_rateReceiver = 99;
    Real m_rate = 0;
};

#endif // FAKEENGINE_H
