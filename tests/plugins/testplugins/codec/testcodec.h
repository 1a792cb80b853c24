#ifndef TESTCODEC_H
#define TESTCODEC_H

#include <atomic>

#include "codecabstract.h"

class CodecInfo;

// A stand-in codec: describes itself as VALKOR_TESTCODEC_NAME ("Opus" by default) of
// type Lossy and makes TestCodecCore objects, from several threads at once.
class TestCodec : public CodecAbstract
{
    Q_OBJECT
public:
    explicit TestCodec(QObject* parent = nullptr);

    CodecInfoAbstract* info() const override;
    CodecCoreAbstract* create(QObject* parent) override;
    bool check(CodecInfoAbstract* info) override;

private:
    CodecInfo* m_info;
    std::atomic<int> m_cores{0};
};

#endif // TESTCODEC_H
