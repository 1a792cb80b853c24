/*
 * Records what a driver hands the engine: open and close counts, the source rate and its receiver,
 * and the samples of each callbackRx block. The reader's thread appends under m_lock while the
 * test thread reads through samples and clearSamples.
 */
#ifndef FAKEENGINE_H
#define FAKEENGINE_H

#include <QMutex>
#include <QVector>

#include <atomic>

#include "nullengine.h"

// An engine that keeps what a driver hands it: open state, source rate and every
// received block.
class FakeEngine : public NullEngine
{
public:
    void open() override
    {
        m_open = true;
        ++opens;
    }
    bool close() override
    {
        // Because of the exchange, only the first close after an open returns true.
        const bool was = m_open.exchange(false);
        ++closes;
        return was;
    }
    bool isOpen() const override { return m_open; }
    void setSrcSampleRate(int receiver, Real rate) override
    {
        rateReceiver = receiver;
        srcRate = rate;
    }
    Real srcSampleRate(int) const override { return srcRate; }
    bool callbackRx(Complex* in, Complex* out, int count, int receiver) override
    {
        QMutexLocker lock(&m_lock);
        // Stays true only while every block has come with a null out; one non-null out clears it
        // until the engine is rebuilt.
        secondBlockNull = secondBlockNull && out == nullptr;
        lastCount = count;
        lastReceiver = receiver;
        if (keep)
            m_samples += QVector<Complex>(in, in + count);
        ++blocks;
        // After close the callback returns false, as a closed engine.
        return m_open;
    }

    QVector<Complex> samples() const
    {
        QMutexLocker lock(&m_lock);
        return m_samples;
    }
    void clearSamples()
    {
        QMutexLocker lock(&m_lock);
        m_samples.clear();
        // blocks restarts too, so a wait on blocks counts only blocks after the clear.
        blocks = 0;
    }

    std::atomic<int> blocks{0};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<bool> keep{true};
    int lastCount = 0;
    int lastReceiver = -1;
    bool secondBlockNull = true;
    int rateReceiver = 0;
    Real srcRate = 0;

private:
    std::atomic<bool> m_open{false};
    mutable QMutex m_lock;
    QVector<Complex> m_samples;
};

#endif // FAKEENGINE_H
