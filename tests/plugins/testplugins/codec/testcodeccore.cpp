/*
 * Implements a deterministic codec core. encode writes a marker byte, the 16-bit little-endian
 * sample count and up to 16 clamped real parts as 16-bit values. decode reads back only the marker
 * and the count, and fills that many samples (at most FrameSize) with a constant. The process and
 * decode entry points check sizes, take the mutex, call these static helpers and count successes;
 * the counts are logged when the core is destroyed. The same mutex guards the enable flag and the
 * parameter object.
 */
#include "testcodeccore.h"

#include <QJsonDocument>
#include <algorithm>
#include <cmath>

#include "calllog.h"

namespace {
// Input limits checked by the process and decode calls; KeptSamples caps how many samples encode
// writes, so a packet is at most 3 + 2 * 16 = 35 bytes.
constexpr int MaxSamples = 2880;
constexpr int MaxPacket = 5760;
constexpr int KeptSamples = 16;
}

TestCodecCore::TestCodecCore(int id, QObject* parent) : CodecCoreAbstract(parent), m_tag(QStringLiteral("core:%1").arg(id))
{
    m_param = QJsonObject{{QStringLiteral("SampleRate"), 48000}, {QStringLiteral("Channels"), 2},
        {QStringLiteral("TypeApp"), QStringLiteral("AUDIO")}, {QStringLiteral("Bitrate"), 64000}};
    CallLog::write(m_tag, QStringLiteral("created"));
}

TestCodecCore::~TestCodecCore()
{
    CallLog::write(m_tag, QStringLiteral("destroyed"),
        QStringLiteral("encoded=%1 decoded=%2").arg(m_encoded).arg(m_decoded));
}

void TestCodecCore::setEnable(bool enable)
{
    CallLog::write(m_tag, QStringLiteral("setEnable"), enable ? QStringLiteral("true") : QStringLiteral("false"));
    QMutexLocker lock(&m_lock);
    m_enable = enable;
}

bool TestCodecCore::enable() const
{
    QMutexLocker lock(&m_lock);
    return m_enable;
}

int TestCodecCore::encode(quint8 marker, const Complex* src, int len, quint8* dst)
{
    dst[0] = marker;
    dst[1] = static_cast<quint8>(len & 0xff);
    dst[2] = static_cast<quint8>((len >> 8) & 0xff);
    const int kept = std::min(len, KeptSamples);
    for (int i = 0; i < kept; ++i) {
        const double clamped = std::max(-1.0, std::min(1.0, src[i].re));
        // Example: re 0.5 rounds to 16384 and is stored as 0x00 0x40; re 2.0 clamps to 32767 (0xFF
        // 0x7F); re -1.0 becomes -32767 (0x01 0x80).
        const auto value = static_cast<qint16>(std::lround(clamped * 32767.0));
        dst[3 + 2 * i] = static_cast<quint8>(value & 0xff);
        dst[4 + 2 * i] = static_cast<quint8>((value >> 8) & 0xff);
    }
    return 3 + 2 * kept;
}

int TestCodecCore::decode(quint8 marker, const quint8* src, int len, Complex* dst)
{
    if (len < 3 || src[0] != marker)
        return -1;
    // The payload is ignored. A count of 0 returns 0, which the callers treat as failure, and a
    // header saying 2880 samples still yields only 480.
    const int count = std::min(FrameSize, src[1] | (src[2] << 8));
    for (int i = 0; i < count; ++i)
        dst[i] = Complex{0.25, 0.25};
    return count;
}

bool TestCodecCore::process32f(Complex* src, quint8* dst, int len, int& outLen)
{
    if (!src || !dst || len <= 0 || len > MaxSamples)
        return false;
    QMutexLocker lock(&m_lock);
    outLen = encode(0xA6, src, len, dst);
    ++m_encoded;
    return true;
}

bool TestCodecCore::process16s(Complex* src, quint8* dst, int len, int& outLen)
{
    if (!src || !dst || len <= 0 || len > MaxSamples)
        return false;
    QMutexLocker lock(&m_lock);
    outLen = encode(0xA5, src, len, dst);
    ++m_encoded;
    return true;
}

bool TestCodecCore::decode32f(quint8* src, Complex* dst, int len, int& outLen)
{
    if (!src || !dst || len > MaxPacket)
        return false;
    QMutexLocker lock(&m_lock);
    const int count = decode(0xA6, src, len, dst);
    if (count <= 0)
        return false;
    outLen = count;
    ++m_decoded;
    return true;
}

bool TestCodecCore::decode16s(quint8* src, Complex* dst, int len, int& outLen)
{
    if (!src || !dst || len > MaxPacket)
        return false;
    QMutexLocker lock(&m_lock);
    const int count = decode(0xA5, src, len, dst);
    if (count <= 0)
        return false;
    outLen = count;
    ++m_decoded;
    return true;
}

void TestCodecCore::setParam(const QJsonObject& param)
{
    CallLog::write(m_tag, QStringLiteral("setParam"),
        QString::fromUtf8(QJsonDocument(param).toJson(QJsonDocument::Compact)));
    // Only members of the "Opus" object are merged, each overwriting its own key and leaving the
    // others; e.g. {"Opus":{"Bitrate":32000}} changes just Bitrate.
    const QJsonObject inner = param.value(QStringLiteral("Opus")).toObject();
    QMutexLocker lock(&m_lock);
    for (auto it = inner.begin(); it != inner.end(); ++it)
        m_param.insert(it.key(), it.value());
}

QJsonObject TestCodecCore::param() const
{
    QMutexLocker lock(&m_lock);
    return m_param;
}
