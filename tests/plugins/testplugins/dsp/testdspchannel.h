#ifndef TESTDSPCHANNEL_H
#define TESTDSPCHANNEL_H

#include <QMutex>
#include <atomic>
#include <memory>

#include "dspchannelabstract.h"

// A test DSP channel (tag "channel:<id>"). Each process() while open drains the
// source ring and hands the client as much audio as that I/Q is worth at the audio
// rate: a 1 kHz tone scaled by the volume, and an S-meter value from the power of the
// I/Q. The same tone goes to the I/Q tap. Setters are logged and stored.
class TestDspChannel : public DspChannelAbstract
{
    Q_OBJECT
public:
    static constexpr Real ToneHz = 1000.0;

    explicit TestDspChannel(int id, QObject* parent = nullptr);
    ~TestDspChannel() override;

    void open(ClientAbstract* client) override;
    void close() override;
    bool isOpen() override;
    RingBuffer<Complex>* srcBuffer() override;
    SmartBufferEvent* dstBuffer() override;
    std::shared_ptr<SmartBufferEvent> iqBuffer() override;
    void setDstBuffer(SmartBufferEvent* buffer) override;
    void writeToDst(Complex* data, uint count) override;
    void clearTx() override;
    void setTxBuffering(ushort ms) override;
    void setSrcSampleRate(Real rate) override;
    Real srcSampleRate() const override;
    void setDstSampleRate(Real rate) override;
    Real dstSampleRate() const override;
    void setTxSampleRate(Real rate) override;
    Real txSampleRate() const override;
    void setModulation(DspChannelAbstract::Modulation modulation) override;
    DspChannelAbstract::Modulation modulation() const override;
    void setAgcGainMinimum(Real gain) override;
    Real agcGainMinimum() const override;
    void setAgcGainMaximum(Real gain) override;
    Real agcGainMaximum() const override;
    void setAgcEnable(bool enable) override;
    bool agcEnable() override;
    void setAgcMode(DspChannelAbstract::AgcMode mode) override;
    DspChannelAbstract::AgcMode agcMode() const override;
    void setAnfEnable(bool enable) override;
    bool anfEnable() override;
    void setVolume(Real volume) override;
    Real volume() override;
    void setHeterodyne(Real freq) override;
    Real heterodyne() override;
    void setFilter(Real low, Real high) override;
    Real filterLow() const override;
    Real filterHigh() const override;
    void setCwPitch(Real pitch) override;
    Real cwPitch() const override;
    void process() override;

private:
    void log(const QString& call, const QString& arguments = QString()) const;

    QString m_tag;
    mutable QMutex m_lock;
    ClientAbstract* m_client = nullptr;
    bool m_open = false;
    RingBuffer<Complex> m_src;
    SmartBufferEvent* m_dst = nullptr;
    std::shared_ptr<SmartBufferEvent> m_iq;
    Real m_srcRate = 1.0;
    Real m_dstRate = 48000.0;
    Real m_txRate = 48000.0;
    Modulation m_modulation = AM;
    AgcMode m_agcMode = Slow;
    Real m_agcMin = -40.0;
    Real m_agcMax = 120.0;
    bool m_agc = true;
    bool m_anf = false;
    Real m_volume = 0.0;
    Real m_heterodyne = 0.0;
    Real m_filterLow = -5000.0;
    Real m_filterHigh = 5000.0;
    Real m_cwPitch = 700.0;
    double m_audioDue = 0.0;
    quint64 m_audioPhase = 0;
    std::atomic<qint64> m_processed{0};
    std::atomic<qint64> m_txWritten{0};
};

#endif // TESTDSPCHANNEL_H
