#ifndef FAULTINJECTION_H
#define FAULTINJECTION_H

#include <QList>

#include <atomic>

// This test program puts its own libopus entry points in front of the library's: they
// count calls and can make a call fail, so that the codec core's handling of libopus
// failures can be driven. With nothing armed every call goes straight to libopus.
class FaultInjection
{
public:
    static std::atomic<bool> failEncoderCreate;
    static std::atomic<bool> failDecoderCreate;
    static std::atomic<bool> failEncoderInit;
    static std::atomic<bool> failDecoderInit;
    static std::atomic<bool> failSetBitrate;

    static std::atomic<int> encoderInits;
    static std::atomic<int> decoderInits;
    // Every OPUS_SET_BITRATE value since the last reset, in call order.
    static QList<int> bitrates();

    static void reset();

    // Clears faults and counters at both ends, so an armed fault never leaks into
    // another test.
    class Scope
    {
    public:
        Scope() { reset(); }
        ~Scope() { reset(); }
    };
};

#endif // FAULTINJECTION_H
