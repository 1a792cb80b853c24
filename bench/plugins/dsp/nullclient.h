#ifndef NULLCLIENT_H
#define NULLCLIENT_H

#include <benchmark/benchmark.h>

#include <QString>

#include "clientabstract.h"

// A client that takes a channel's output and keeps the compiler from dropping it.
class NullClient : public ClientAbstract
{
public:
    void setSpectrumRx(float*, int) override {}
    void setAudio(Complex* data, int count) override
    {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(count);
    }
    void setSmeter(double dbm) override { benchmark::DoNotOptimize(dbm); }
    void writeMessage(const QString&) override {}
    void process() override {}
};

#endif // NULLCLIENT_H
