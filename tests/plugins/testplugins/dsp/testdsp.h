#ifndef TESTDSP_H
#define TESTDSP_H

#include <atomic>

#include "dspabstract.h"

// The test DSP factory: a new TestSondrel (its child) per create(), a new
// TestDspChannel (the caller's) per createChannel(); safe from several threads.
class TestDsp : public DspAbstract
{
    Q_OBJECT
public:
    explicit TestDsp(QObject* parent = nullptr);
    ~TestDsp() override;

    SondrelAbstract* create() override;
    DspChannelAbstract* createChannel() override;

private:
    int m_engines = 0;
    std::atomic<int> m_channels{0};
};

#endif // TESTDSP_H
