#ifndef COUNTINGENGINE_H
#define COUNTINGENGINE_H

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "nullengine.h"

// An engine that only counts the blocks it is handed and remembers the thread that
// hands them (the link thread), for the benchmarks.
class CountingEngine : public NullEngine
{
public:
    std::atomic<long long> blocks[2] {{0}, {0}};
    std::atomic<long long> otherReceiver {0};
    std::atomic<int> callerTid {0};
    double sink = 0;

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
};

#endif // COUNTINGENGINE_H
