#ifndef TESTCODECCORE_H
#define TESTCODECCORE_H

#include <QJsonObject>
#include <QMutex>

#include "codeccoreabstract.h"

// A stand-in codec core (tag "core:<id>"). A "packet" is a marker byte (0xA5 for
// 16-bit, 0xA6 for float coding), the sample count as 16-bit little-endian and the
// first samples' real parts as 16-bit values (at most 16): short, deterministic and
// checkable. Decoding a packet yields its sample count of a 0.25 constant (at most
// one 480-sample frame). Like the real core it refuses more than 2880 samples or
// 5760 bytes, and starts disabled at 48000 Hz, 2 channels, 64000 bit/s.
class TestCodecCore : public CodecCoreAbstract
{
    Q_OBJECT
public:
    static constexpr int FrameSize = 480;

    TestCodecCore(int id, QObject* parent = nullptr);
    ~TestCodecCore() override;

    void setEnable(bool enable) override;
    bool enable() const override;
    bool process32f(Complex* src, quint8* dst, int len, int& outLen) override;
    bool decode32f(quint8* src, Complex* dst, int len, int& outLen) override;
    bool process16s(Complex* src, quint8* dst, int len, int& outLen) override;
    bool decode16s(quint8* src, Complex* dst, int len, int& outLen) override;
    void setParam(const QJsonObject& param) override;
    QJsonObject param() const override;

    static int encode(quint8 marker, const Complex* src, int len, quint8* dst);
    static int decode(quint8 marker, const quint8* src, int len, Complex* dst);

private:
    QString m_tag;
    mutable QMutex m_lock;
    bool m_enable = false;
    QJsonObject m_param;
    qint64 m_encoded = 0;
    qint64 m_decoded = 0;
};

#endif // TESTCODECCORE_H
