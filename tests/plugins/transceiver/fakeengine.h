/*
 * Every open and close is counted, and close reports whether the engine was open. Both callbacks
 * return the open state, and transmit writes zeros, so a driver streams only while the engine is
 * open. txRate starts at 48000, and srcReceiver at 0, so a test can see the driver overwrite them.
 */
#ifndef FAKEENGINE_H
#define FAKEENGINE_H

#include <atomic>

#include "nullengine.h"

// A DSP engine that only records what a driver asks of it.
class FakeEngine : public NullEngine
{
public:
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
    void setSrcSampleRate(int receiver, Real rate) override
    {
        srcReceiver = receiver;
        srcRate = rate;
    }
    Real srcSampleRate(int) const override { return srcRate; }
    void setTxSampleRate(Real rate) override { txRate = rate; }
    Real txSampleRate() const override { return txRate; }
    bool callbackRx(Complex*, Complex*, int, int) override { return m_open; }
    bool callbackTx(Complex*, Complex* out, int count, int) override
    {
        for (int i = 0; i < count; ++i)
            out[i] = Complex {0.0, 0.0};
        return m_open;
    }

    // These are atomic, because the stream thread may open or close the engine while the test
    // thread reads the counts.
    std::atomic<int> opens {0};
    std::atomic<int> closes {0};
    int srcReceiver = 0;
    Real srcRate = 0;
    Real txRate = 48000;

private:
    std::atomic<bool> m_open {false};
};

#endif // FAKEENGINE_H
