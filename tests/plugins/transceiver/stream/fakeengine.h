#ifndef FAKEENGINE_H
#define FAKEENGINE_H

#include <QMutex>
#include <QVector>

#include <atomic>

#include "nullengine.h"

// A DSP engine that records what the stream hands it and answers transmit requests
// with a chosen constant sample: enough to see every value cross the stream.
class FakeEngine : public NullEngine
{
public:
    std::atomic<bool> acceptRx{true};
    std::atomic<bool> acceptTx{true};
    // Held by a test, it stops the stream thread in its next receive call.
    QMutex gate;
    void setTxSample(Complex sample)
    {
        QMutexLocker lock(&m_lock);
        m_txSample = sample;
    }

    QVector<Complex> received(int receiver) const
    {
        QMutexLocker lock(&m_lock);
        return m_received[receiver & 1];
    }
    int rxCalls() const { return m_rxCalls.load(); }
    int txCalls() const { return m_txCalls.load(); }
    int lastTransmitter() const { return m_lastTransmitter.load(); }
    int lastReceiver() const { return m_lastReceiver.load(); }
    void clear()
    {
        QMutexLocker lock(&m_lock);
        m_received[0].clear();
        m_received[1].clear();
        m_rxCalls = 0;
        m_txCalls = 0;
    }

    bool callbackRx(Complex* in, Complex* out, int count, int receiver) override
    {
        Q_UNUSED(out)
        {
            QMutexLocker wait(&gate);
        }
        if (!acceptRx.load())
            return false;
        QMutexLocker lock(&m_lock);
        ++m_rxCalls;
        m_lastReceiver = receiver;
        if (receiver >= 0 && receiver < 2 && m_received[receiver].size() < (1 << 22))
            for (int i = 0; i < count; ++i)
                m_received[receiver].append(in[i]);
        return true;
    }
    bool callbackTx(Complex* in, Complex* out, int count, int transmitter) override
    {
        Q_UNUSED(in)
        if (!acceptTx.load())
            return false;
        QMutexLocker lock(&m_lock);
        ++m_txCalls;
        m_lastTransmitter = transmitter;
        for (int i = 0; i < count; ++i)
            out[i] = m_txSample;
        return true;
    }

private:
    mutable QMutex m_lock;
    QVector<Complex> m_received[2];
    Complex m_txSample{0.0, 0.0};
    std::atomic<int> m_rxCalls{0};
    std::atomic<int> m_txCalls{0};
    std::atomic<int> m_lastTransmitter{-1};
    std::atomic<int> m_lastReceiver{-1};
};

#endif // FAKEENGINE_H
