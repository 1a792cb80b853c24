/*
 * Stands in for a DSP engine in driver tests: it counts open and close calls, keeps the last
 * source rate with its receiver, and copies each received block together with its receiver number.
 * One mutex guards every member, so a driver thread can call in while the test reads through the
 * copying getters.
 */
#ifndef FAKEENGINE_H
#define FAKEENGINE_H

#include <QMutex>
#include <QVector>

#include "nullengine.h"

// An engine that only records what a driver hands it.
class FakeEngine : public NullEngine
{
public:
    struct Block {
        int receiver;
        QVector<Complex> samples;
    };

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
    void setSrcSampleRate(int receiver, Real rate) override
    {
        QMutexLocker lock(&m_lock);
        m_rateReceiver = receiver;
        m_rate = rate;
    }
    // Ignores the receiver and returns the last rate set for any receiver.
    Real srcSampleRate(int) const override
    {
        QMutexLocker lock(&m_lock);
        return m_rate;
    }
    // Copies count samples from in, ignores the output buffer and always returns true.
    bool callbackRx(Complex* in, Complex*, int count, int receiver) override
    {
        QMutexLocker lock(&m_lock);
        m_blocks.append({receiver, QVector<Complex>(in, in + count)});
        return true;
    }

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
    // Mutable so that the const getters can lock it.
    mutable QMutex m_lock;
    QVector<Block> m_blocks;
    int m_opens = 0;
    int m_closes = 0;
    // Stays 99 until setSrcSampleRate is called.
    int m_rateReceiver = 99;
    Real m_rate = 0;
};

#endif // FAKEENGINE_H
