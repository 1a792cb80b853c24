#ifndef DSPCHANNEL_H
#define DSPCHANNEL_H

#include <atomic>
#include <memory>
#include <vector>
#include <mutex>

#include "dspchannelabstract.h"
#include "el_agc64f.h"
#include "ringbuffer.h"

struct ChannelBlocks;
class SmartBufferEvent;

// One client's receive and transmit chains. The receiver thread fills the source
// ring; the client's worker thread calls process() every millisecond, which turns what
// waits there into 48 kHz audio and S-meter values for the client, and writeToDst()
// with decoded microphone audio, which becomes modulated I/Q in the engine's transmit
// buffer. Setters may come from any thread; each change takes the channel mutex,
// which process() holds for one block at a time.
//
// A new channel holds only its settings and its AGC: the rings and the processing
// blocks (tens of megabytes) are made when it is first attached to a receiver
// (srcBuffer() or setDstBuffer()), and configured from the settings made so far.
class DspChannel : public DspChannelAbstract
{
    Q_OBJECT
public:
    // Longest block of the receive chain and of one transmit step, in samples.
    static constexpr int BlockLimit = 16384;
    // Fewer source samples than this wait for the next call.
    static constexpr unsigned int MinBlock = 50;
    static constexpr unsigned int IqTapSize = 16384;
    // The anti-alias kernel grows in steps of 256 taps up to this many.
    static constexpr int MaxAntiAliasSteps = 32;

    explicit DspChannel(QObject* parent = nullptr);
    ~DspChannel() override;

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

    // Whether the rings and blocks have been made (the channel was attached).
    bool isPrepared() const { return m_source.load() != nullptr; }
    // Source samples one receive block takes at the current rates, so that the
    // resampled block always fits the output buffer.
    int blockLimit() const { return m_blockLimit.load(); }
    // Taps of the anti-alias filter at the current rates.
    int antiAliasTaps() const;
    // Whether the anti-alias filter runs at the current rates, and how many half-band
    // stages come before it.
    bool antiAliasActive() const;
    int decimatorStages() const;
    // The half-band stages pass this share of the audio rate flat and keep what would
    // fold into it at least this far down (dB).
    static constexpr double DecimatorPass = 0.4375;
    static constexpr double DecimatorRejection = 120.0;
    static constexpr int DefaultResamplerTaps = 8;
    // The applied volume gain of the fade-in ramp and its target.
    double volumeGain() const;
    double volumeTarget() const;

private:
    void prepare();
    void growSourceRing();
    void configureBlocks();
    void deriveTxRate();
    void applyTxRate();
    void clearTxLocked();
    void configureMainPath();
    void applyChannelBand();
    void applyOutputGain(Complex* out, int count, double pathGain);
    void updateBlockLimit();
    unsigned int processBlock(RingBuffer<Complex>& ring, ClientAbstract& client, unsigned int most);
    // Added to the meter's mean-power reading to give the clients' S-meter scale.
    double smeterOffset(int modulation) const;
    void modulate(Complex* data, int count);

    ClientAbstract* m_client = nullptr;
    std::atomic<bool> m_open{false};
    std::atomic<Real> m_srcRate{1.0};
    std::atomic<Real> m_dstRate{48000.0};
    std::atomic<Real> m_txRate{48000.0};
    std::atomic<bool> m_agcEnable{true};
    std::atomic<double> m_agcMinimum{-40.0};
    std::atomic<double> m_agcMaximum{120.0};
    double m_filterLow = -5000.0;
    double m_filterHigh = 5000.0;
    std::atomic<double> m_volume{0.0};
    std::atomic<double> m_heterodyne{0.0};
    std::atomic<int> m_modulation{AM};
    std::atomic<int> m_agcMode{Slow};
    double m_cwPitch = 700.0;
    std::atomic<bool> m_anfEnable{false};
    // What the AM and SAM demodulators were last given (their own defaults at first),
    // and the anti-alias half band in cycles per sample of the higher rate.
    double m_amPostFilter;
    double m_samPostFilter;
    // Subtracted from the lower rate for the anti-alias band (the audio-rate setter
    // leaves a margin, the source-rate setter none); the rate after the half-band stages.
    double m_antiAliasMargin = 0.0;
    std::atomic<double> m_mainRate{1.0};
    bool m_antiAliasActive = true;
    std::atomic<int> m_blockLimit{BlockLimit};

    std::unique_ptr<RingBuffer<Complex>> m_sourceRing;
    // Rings outgrown by a higher rate. The receiver thread may still hold one for a
    // block, so they live as long as the channel (each one at most half the next).
    std::vector<std::unique_ptr<RingBuffer<Complex>>> m_outgrownRings;
    std::atomic<RingBuffer<Complex>*> m_source{nullptr};
    SmartBufferEvent* m_dst = nullptr;
    // Keeps an engine-made transmit buffer alive while this channel may write to it.
    std::shared_ptr<SmartBufferEvent> m_dstShare;
    std::shared_ptr<SmartBufferEvent> m_iqTap;
    std::unique_ptr<ChannelBlocks> m_blocks;
    El_Agc64f m_agc;
    double m_gainApplied = 1.0;
    double m_volumeTarget = 1.0;
    mutable std::mutex m_mutex;
};

#endif // DSPCHANNEL_H
