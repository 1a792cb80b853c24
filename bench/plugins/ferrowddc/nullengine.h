#ifndef NULLENGINE_H
#define NULLENGINE_H

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "sondrelabstract.h"

// An engine that only counts the blocks it is handed and remembers the thread that
// hands them (the link thread), for the benchmarks.
class NullEngine : public SondrelAbstract
{
public:
    std::atomic<long long> blocks[2] {{0}, {0}};
    std::atomic<long long> otherReceiver {0};
    std::atomic<int> callerTid {0};
    double sink = 0;

    void setNoiseBlancer(bool, int) override {}
    void setReceivers(int) override {}
    int receivers() const override { return 2; }
    void setTransmitters(int) override {}
    int transmitters() const override { return 0; }
    void open() override {}
    bool close() override { return true; }
    bool isOpen() const override { return true; }
    void addChannel(DspChannelAbstract*, int) override {}
    bool removeChannel(DspChannelAbstract*) override { return false; }
    void setSrcSampleRate(int, Real) override {}
    Real srcSampleRate(int) const override { return 0; }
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
        sink += in[count - 1].re;
        if (receiver == 0 || receiver == 1)
            ++blocks[receiver];
        else
            ++otherReceiver;
        callerTid = static_cast<int>(::syscall(SYS_gettid));
        return true;
    }
    bool callbackTx(Complex*, Complex*, int, int) override { return false; }
    bool callbackBs(Complex*, int, int) override { return false; }
};

#endif // NULLENGINE_H
