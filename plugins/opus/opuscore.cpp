/*
 * Implements one Opus stream. Complex samples are interleaved into a float or 16-bit buffer and
 * encoded one 10 ms frame at a time, and packets are decoded and deinterleaved back. The two
 * encode and two decode entry points each share one template, differing only in sample type,
 * buffer and log tags. setParam checks and stores parameters in atomics, then applyParam
 * re-initialises both coders under the mutex and records the frame size and channel count that the
 * coding paths read. Bad-packet warnings go through one throttle per kind.
 */
#include "opuscore.h"

#include <QDebug>
#include <QJsonValue>
#include <QMutexLocker>

#include <opus.h>

#include <type_traits>

#include "pcmconvert.h"

namespace {

// The numbers in the diagnostics are fixed tags that log filters and support notes
// refer to; they do not follow the layout of this file.
constexpr int TagEncoderCreate = 30;
constexpr int TagDecoderCreate = 36;
constexpr int TagCreateBitrate = 46;
constexpr int TagDecode32fLength = 107;
constexpr int TagDecode32fError = 115;
constexpr int TagDecode16sLength = 171;
constexpr int TagDecode16sError = 181;
constexpr int TagParamFormat = 206;
constexpr int TagSampleRate = 247;
constexpr int TagChannels = 259;
constexpr int TagTypeApp = 271;
constexpr int TagEncoderInit = 290;
constexpr int TagApplyBitrate = 293;
constexpr int TagDecoderInit = 297;
constexpr int TagSetBitrate = 315;

constexpr int minBitrate = 500;
constexpr int maxBitrate = 512000;

} // namespace

const std::array<int, 5> OpusCore::sampleRateList = {8000, 12000, 16000, 24000, 48000};
const std::array<int, 2> OpusCore::channelsList = {1, 2};
const std::array<const char*, 4> OpusCore::paramList = {"SampleRate", "Channels", "TypeApp", "Bitrate"};
const char* const OpusCore::m_name = "Opus";
const std::array<OpusCore::TypeApp, 3> OpusCore::typeAppMap = {{
    {"AUDIO", OPUS_APPLICATION_AUDIO},
    {"LOWDELAY", OPUS_APPLICATION_RESTRICTED_LOWDELAY},
    {"VOIP", OPUS_APPLICATION_VOIP},
}};

OpusCore::OpusCore(QObject* parent)
    : CodecCoreAbstract(parent),
      m_encoderFloat(new float[bufferSize]()),
      m_decoderFloat(new float[bufferSize]()),
      m_encoderInt(new qint16[bufferSize]()),
      m_decoderInt(new qint16[bufferSize]())
{
    // Created for two channels, the most there can be, so that a later switch to mono
    // re-initialises in place and never needs a new object.
    int error = OPUS_OK;
    // Created at the default 48000 Hz, so the initial m_frameSize of 480 and m_codecChannels of 2
    // already match the coders before any applyParam.
    m_encoder = opus_encoder_create(m_sampleRate, 2, m_application, &error);
    if (error != OPUS_OK || !m_encoder) {
        qCritical() << Q_FUNC_INFO << TagEncoderCreate << "Opus encoder don't create";
        qCritical("%s", opus_strerror(error));
        // A null pointer here makes isValid false, and the destructor and applyParam skip it.
        m_encoder = nullptr;
    }

    error = OPUS_OK;
    m_decoder = opus_decoder_create(m_sampleRate, 2, &error);
    if (error != OPUS_OK || !m_decoder) {
        qCritical() << Q_FUNC_INFO << TagDecoderCreate << "Opus decoder don't create";
        qCritical("%s", opus_strerror(error));
        m_decoder = nullptr;
    }

    // Applies the default 64000 bit/s; later, setBitrate sends only a value that differs from the
    // stored one.
    if (m_encoder && opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(m_bitrate.load())) != OPUS_OK)
        qCritical() << Q_FUNC_INFO << TagCreateBitrate << "Opus control error";
}

OpusCore::~OpusCore()
{
    if (m_encoder)
        opus_encoder_destroy(m_encoder);
    if (m_decoder)
        opus_decoder_destroy(m_decoder);
}

bool OpusCore::isValid() const
{
    return m_encoder && m_decoder;
}

void OpusCore::setEnable(bool enable)
{
    m_enable = enable;
}

bool OpusCore::enable() const
{
    return m_enable;
}

bool OpusCore::process32f(Complex* src, quint8* dst, int srcLen, int& outLen)
{
    // The 2880 limit is on the caller's block; encodeFrame encodes only its first m_frameSize
    // samples, so samples past one frame are not encoded.
    if (srcLen > maxSamples) {
        qWarning() << Q_FUNC_INFO << "srcLen more than can handle Opus:" << srcLen;
        return false;
    }
    return encodeFrame(src, dst, srcLen, outLen, m_encoderFloat.get(), Q_FUNC_INFO);
}

bool OpusCore::process16s(Complex* src, quint8* dst, int srcLen, int& outLen)
{
    if (srcLen > maxSamples) {
        qWarning() << Q_FUNC_INFO << "srcLen more than can handle Opus:" << srcLen;
        return false;
    }
    return encodeFrame(src, dst, srcLen, outLen, m_encoderInt.get(), Q_FUNC_INFO);
}

bool OpusCore::decode32f(quint8* src, Complex* dst, int srcLen, int& outLen)
{
    return decodePacket(src, dst, srcLen, outLen, m_decoderFloat.get(), Q_FUNC_INFO,
                        TagDecode32fLength, TagDecode32fError);
}

bool OpusCore::decode16s(quint8* src, Complex* dst, int srcLen, int& outLen)
{
    return decodePacket(src, dst, srcLen, outLen, m_decoderInt.get(), Q_FUNC_INFO,
                        TagDecode16sLength, TagDecode16sError);
}

template <typename Sample>
bool OpusCore::encodeFrame(const Complex* src, quint8* dst, int srcLen, int& outLen,
                           Sample* buffer, const char* function)
{
    QMutexLocker lock(&m_mutex);
    if (!isValid())
        return false;
    // libopus always codes a whole frame; a short block would be padded with whatever
    // an earlier call left in the buffer.
    if (srcLen < m_frameSize) {
        qWarning() << function << "srcLen less than one Opus frame:" << srcLen;
        return false;
    }
    if (!src || !dst) {
        qWarning() << function << "Null sample or packet buffer";
        return false;
    }
    PcmConvert::interleave(src, buffer, m_frameSize, m_codecChannels);
    // Output room of two bytes per interleaved sample: stereo at 48 kHz allows 2 * 480 * 2 = 1920
    // bytes.
    const int maxBytes = m_codecChannels * m_frameSize * 2;
    int result;
    if constexpr (std::is_same<Sample, float>::value)
        result = opus_encode_float(m_encoder, buffer, m_frameSize, dst, maxBytes);
    else
        result = opus_encode(m_encoder, buffer, m_frameSize, dst, maxBytes);
    // A negative libopus error code also lands in outLen; only a positive byte count reports
    // success.
    outLen = result;
    return result > 0;
}

template <typename Sample>
bool OpusCore::decodePacket(const quint8* src, Complex* dst, int srcLen, int& outLen,
                            Sample* buffer, const char* function, int lengthTag, int errorTag)
{
    // Checked before taking the mutex, so an oversized packet is refused without waiting for an
    // encode running on another thread.
    if (srcLen > maxPacketBytes) {
        warnPacket(m_lengthWarnings, function, lengthTag, "srcLen more than can handle Opus:", srcLen);
        return false;
    }
    QMutexLocker lock(&m_mutex);
    if (!isValid())
        return false;
    // An empty or missing packet would make libopus conceal a lost one and report a
    // whole frame as if it had arrived.
    int result = OPUS_INVALID_PACKET;
    if (src && dst && srcLen > 0) {
        if constexpr (std::is_same<Sample, float>::value)
            result = opus_decode_float(m_decoder, src, srcLen, buffer, m_frameSize, 0);
        else
            result = opus_decode(m_decoder, src, srcLen, buffer, m_frameSize, 0);
    }
    if (result <= 0) {
        // Released before logging, so the coding thread on the other side does not wait on the
        // throttle and qWarning.
        lock.unlock();
        warnPacket(m_decodeWarnings, function, errorTag, "Error decode packet");
        return false;
    }
    // result counts samples per channel; in mono each of the result Complex values gets the same
    // sample in re and im.
    PcmConvert::deinterleave(buffer, dst, result, m_codecChannels);
    outLen = result;
    return true;
}

void OpusCore::warnPacket(WarningThrottle& throttle, const char* function, int tag, const char* message,
                          int srcLen)
{
    int suppressed = 0;
    if (!throttle.allow(suppressed))
        return;
    if (suppressed > 0)
        qWarning() << function << "Suppressed" << suppressed << "similar warnings";
    // The default srcLen of -1 means there is no length to print.
    if (srcLen >= 0)
        qWarning() << function << tag << message << srcLen;
    else
        qWarning() << function << tag << message;
}

void OpusCore::setParam(const QJsonObject& param)
{
    const QString outer = QLatin1String(m_name);
    if (!param.contains(outer)) {
        qWarning() << Q_FUNC_INFO << TagParamFormat << "Get param is error format";
        return;
    }
    const QJsonObject inner = param.value(outer).toObject();
    // Index order fixes the call order: rate, channels, application, then bitrate. A missing key
    // is skipped and keeps its current value.
    for (std::size_t i = 0; i < paramList.size(); ++i) {
        const QJsonObject::const_iterator it = inner.constFind(QLatin1String(paramList[i]));
        if (it == inner.constEnd())
            continue;
        switch (i) {
        // A non-numeric value reads as 0, which neither list holds, so it is rejected with a
        // warning.
        case 0: setSampleRate(it.value().toInt()); break;
        case 1: setChannels(it.value().toInt()); break;
        case 2: setTypeApp(it.value().toString()); break;
        // Bitrate reaches the encoder at once in setBitrate and does not set m_changed.
        case 3: setBitrate(it.value().toInt()); break;
        }
    }
    // Example: {"Opus":{"SampleRate":16000}} stores 16000 and re-initialises with 160-sample
    // frames, while a bitrate-only object skips re-initialisation.
    if (m_changed)
        applyParam();
}

QJsonObject OpusCore::param() const
{
    QString typeApp;
    // Read once so the lookup compares one value; a value with no entry leaves TypeApp an empty
    // string.
    const int application = m_application;
    for (const TypeApp& entry : typeAppMap) {
        if (entry.value == application) {
            typeApp = QLatin1String(entry.name);
            break;
        }
    }
    const QJsonObject inner{
        {QStringLiteral("SampleRate"), m_sampleRate.load()},
        {QStringLiteral("Channels"), m_channels.load()},
        {QStringLiteral("TypeApp"), typeApp},
        {QStringLiteral("Bitrate"), m_bitrate.load()},
    };
    return QJsonObject{{QLatin1String(m_name), inner}};
}

void OpusCore::setSampleRate(int sampleRate)
{
    for (int rate : sampleRateList) {
        if (rate == sampleRate) {
            // A valid value sets m_changed even when it equals the current one, so setParam then
            // re-initialises both coders.
            m_sampleRate = sampleRate;
            m_changed = true;
            return;
        }
    }
    qWarning() << Q_FUNC_INFO << TagSampleRate << "Get error value sample rate";
}

void OpusCore::setChannels(int channels)
{
    for (int count : channelsList) {
        if (count == channels) {
            m_channels = channels;
            m_changed = true;
            return;
        }
    }
    qWarning() << Q_FUNC_INFO << TagChannels << "Get error value channels";
}

void OpusCore::setTypeApp(const QString& typeApp)
{
    for (const TypeApp& entry : typeAppMap) {
        if (typeApp == QLatin1String(entry.name)) {
            m_application = entry.value;
            m_changed = true;
            return;
        }
    }
    qWarning() << Q_FUNC_INFO << TagTypeApp << "Get value is error";
}

void OpusCore::setBitrate(int bitrate)
{
    // The test is on the value as given, before it is clamped.
    if (bitrate == m_bitrate)
        return;
    // Example: 100 becomes 500 and 600000 becomes 512000; sending 600000 again passes the test
    // above and re-sends 512000.
    bitrate = qBound(minBitrate, bitrate, maxBitrate);
    m_bitrate = bitrate;
    // The lock covers only the encoder call, so a bitrate change waits for a running encode or
    // decode.
    QMutexLocker lock(&m_mutex);
    if (m_encoder && opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(bitrate)) != OPUS_OK)
        qWarning() << Q_FUNC_INFO << TagSetBitrate << "Opus control error";
}

// Re-initialising discards the coding history; encoder and decoder always follow
// the same rate and channel count.
void OpusCore::applyParam()
{
    QMutexLocker lock(&m_mutex);
    // The atomics are copied once, so the encoder, decoder, frame size and channel count all come
    // from the same reading.
    const int sampleRate = m_sampleRate;
    const int channels = m_channels;
    if (m_encoder) {
        if (opus_encoder_init(m_encoder, sampleRate, channels, m_application) != OPUS_OK)
            qCritical() << Q_FUNC_INFO << TagEncoderInit << "Encoder opus do not initialise with new params";
        // Initialisation returns the encoder to its default settings, so the stored bitrate is
        // applied again.
        if (opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(m_bitrate.load())) != OPUS_OK)
            qCritical() << Q_FUNC_INFO << TagApplyBitrate << "Opus control error";
    }
    if (m_decoder && opus_decoder_init(m_decoder, sampleRate, channels) != OPUS_OK)
        qCritical() << Q_FUNC_INFO << TagDecoderInit << "Decoder opus do not initialise with new params";
    m_changed = false;
    // One 10 ms frame: 48000 Hz gives 480 samples and 8000 Hz gives 80. encodeFrame and
    // decodePacket read this value and m_codecChannels under the mutex.
    m_frameSize = sampleRate / 100;
    m_codecChannels = channels;
}
