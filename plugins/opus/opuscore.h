#ifndef OPUSCORE_H
#define OPUSCORE_H

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <array>
#include <atomic>
#include <memory>

#include "codeccoreabstract.h"
#include "warningthrottle.h"

struct OpusEncoder;
struct OpusDecoder;

// One Opus stream: its own libopus encoder and decoder, one frame per call.
// Encoding, decoding and re-initialisation hold the core's mutex, so one thread may
// encode while another decodes. Parameters are changed from the thread that codes.
class OpusCore : public CodecCoreAbstract
{
    Q_OBJECT
public:
    struct TypeApp {
        const char* name;
        int value;
    };

    // Largest block: 2880 samples per channel (60 ms at 48 kHz), 5760 interleaved values.
    static constexpr int maxSamples = 2880;
    static constexpr int bufferSize = 2 * maxSamples;
    static constexpr int maxPacketBytes = 5760;

    static const std::array<int, 5> sampleRateList;
    static const std::array<int, 2> channelsList;
    static const std::array<const char*, 4> paramList;
    static const char* const m_name;
    // Sorted by key, so the first match of a value is the first in key order.
    static const std::array<TypeApp, 3> typeAppMap;

    explicit OpusCore(QObject* parent = nullptr);
    ~OpusCore() override;

    void setEnable(bool enable) override;
    bool enable() const override;
    bool process32f(Complex* src, quint8* dst, int srcLen, int& outLen) override;
    bool decode32f(quint8* src, Complex* dst, int srcLen, int& outLen) override;
    bool process16s(Complex* src, quint8* dst, int srcLen, int& outLen) override;
    bool decode16s(quint8* src, Complex* dst, int srcLen, int& outLen) override;
    void setParam(const QJsonObject& param) override;
    QJsonObject param() const override;

    // False when libopus could not create the encoder or the decoder; such a core
    // refuses every encode and decode.
    bool isValid() const;

private:
    void setSampleRate(int sampleRate);
    void setChannels(int channels);
    void setTypeApp(const QString& typeApp);
    void setBitrate(int bitrate);
    void applyParam();

    template <typename Sample>
    bool encodeFrame(const Complex* src, quint8* dst, int srcLen, int& outLen, Sample* buffer,
                     const char* function);
    template <typename Sample>
    bool decodePacket(const quint8* src, Complex* dst, int srcLen, int& outLen, Sample* buffer,
                      const char* function, int lengthTag, int errorTag);
    void warnPacket(WarningThrottle& throttle, const char* function, int tag, const char* message,
                    int srcLen = -1);

    OpusEncoder* m_encoder = nullptr;
    OpusDecoder* m_decoder = nullptr;
    QMutex m_mutex;
    bool m_changed = false;
    std::atomic<bool> m_enable{false};

    // The parameters as set and reported; they reach the codec in applyParam.
    std::atomic<int> m_sampleRate{48000};
    std::atomic<int> m_channels{2};
    std::atomic<int> m_application{2049};
    std::atomic<int> m_bitrate{64000};

    // What the encoder and decoder were last initialised with; guarded by m_mutex.
    int m_frameSize = 480;
    int m_codecChannels = 2;

    std::unique_ptr<float[]> m_encoderFloat;
    std::unique_ptr<float[]> m_decoderFloat;
    std::unique_ptr<qint16[]> m_encoderInt;
    std::unique_ptr<qint16[]> m_decoderInt;

    // One limit per kind of packet warning: a flood of one kind neither hides the first
    // warning of the other nor is counted with it.
    WarningThrottle m_lengthWarnings;
    WarningThrottle m_decodeWarnings;
};

#endif // OPUSCORE_H
