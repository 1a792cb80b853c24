#include "dspchannel.h"

#include "ringsizing.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <limits>
#include <cmath>

#include "agcmodetable.h"
#include "channelblocks.h"
#include "clientabstract.h"
#include "smartbufferevent.h"
#include "transmitbuffer.h"

namespace {

constexpr double AudioGain = 0.7;
constexpr double WfmGain = 0.2;
constexpr double SidebandTxGain = 1.4109122364580962;
constexpr double DsbTxGain = 0.7071312006813011;
constexpr double AmTxGain = 0.7404572674509;
constexpr double TxAudioRate = 48000.0;
constexpr double TxHalfBand = 2700.0;
constexpr double TxLowEdge = 50.0;
// The demodulators' own post filter before anyone sets it.
constexpr double DefaultPostFilter = 5000.0;
// The channel filter's partition where the anti-alias filter is left out at the audio
// rate: seven pieces cover the 1400 taps exactly, and its delay of 200 samples is the
// 126 the anti-alias kernel took plus 1.5 ms.
constexpr int SavedPartition = 200;

// Clients show the S-meter in S-units calibrated on a meter that summed the energy of
// each 1 ms block (the worker's tick) instead of averaging it, and that measured after
// a resampler whose prototype kept its window's gain correction. For a steady signal
// of mean power P, n samples per block and a gain G before the meter, that meter read
//     10 log10(n P G^2) - 30 = (10 log10(P) - 30) + 10 log10(n) + 20 log10(G) dB,
// that is this meter's reading plus 10 log10(n) + 20 log10(G):
// - after the channel filter, at the audio rate: n = 48 (1 ms at 48 kHz) and G = 2.7391,
//   the DC gain of the 8-tap windowed-sinc prototype (cut-off 0.4, Blackman-Nuttall with
//   its correction 2.7542) of the integer decimations to 48 kHz:
//   16.812 + 8.752 = 25.565 dB;
// - in WFM, on the shifted source band before any resampler: n = the source samples of
//   1 ms and G = 1, 10 log10(rate / 1000) dB (22.83 dB at 192 kHz).
constexpr double AudioMeterSamples = 48.0;
constexpr double AudioMeterGain = 2.739092489262088;

double meterOffset(double samples, double gain)
{
    return 10.0 * std::log10(samples) + 20.0 * std::log10(gain);
}

bool fuzzyEqual(double a, double b)
{
    return qFuzzyCompare(a, b) || (a == 0.0 && b == 0.0);
}

void scale(Complex* data, int count, double gain)
{
    for (int i = 0; i < count; ++i) {
        data[i].re *= gain;
        data[i].im *= gain;
    }
}

// Gain and clipping in one pass over the parts as plain values. Written as the
// processor's own minimum and maximum (which keep their second operand for a NaN), so
// that the loop needs no compares and blends; noise-like audio would mispredict every
// other branch.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void gainAndClip(double* __restrict part, int n,
    double gain)
{
    for (int i = 0; i < n; ++i) {
        double v = part[i] * gain;
        v = v > -1.0 ? v : -1.0;
        part[i] = v < 1.0 ? v : 1.0;
    }
}

// The chain cannot run at a rate that is not a positive number.
bool usableRate(double rate)
{
    return std::isfinite(rate) && rate > 0.0;
}

} // namespace

DspChannel::DspChannel(QObject* parent)
    : DspChannelAbstract(parent)
    , m_amPostFilter(DefaultPostFilter)
    , m_samPostFilter(DefaultPostFilter)
    // Capacity 1 until the channel is attached: its reader only ever sees an empty,
    // pre-buffering tap until then, so growing it later cannot meet a read.
    , m_iqTap(std::make_shared<SmartBufferEvent>(1u))
{
    const double src = m_srcRate.load();
    const double dst = m_dstRate.load();
    m_antiAliasMargin = 1000.0;
    m_mainRate = src;
    m_agc.setSampleRate(dst);
    m_agc.setMinGain(m_agcMinimum.load());
    m_agc.setMaxGain(m_agcMaximum.load());
    m_agc.setFixedGain(m_agcMaximum.load());
    m_agcEnable = applyAgcMode(m_agc, Slow);
    updateBlockLimit();
}

DspChannel::~DspChannel()
{
    close();
}

// Makes the rings and blocks on first use and sets them up from the settings so far.
void DspChannel::prepare()
{
    if (m_source.load())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_source.load())
        return;
    m_blocks = std::make_unique<ChannelBlocks>();
    configureBlocks();
    m_iqTap->resize(IqTapSize);
    m_sourceRing = std::make_unique<RingBuffer<Complex>>(RingSizing::forRate(m_srcRate.load()));
    m_source.store(m_sourceRing.get());
}

// The source ring follows the rate up (never down, so a rate that goes back and forth
// costs nothing). The mutex is held; the reader picks up the new ring under it.
void DspChannel::growSourceRing()
{
    const unsigned int wanted = RingSizing::forRate(m_srcRate.load());
    if (!m_sourceRing || m_sourceRing->size() >= wanted)
        return;
    auto ring = std::make_unique<RingBuffer<Complex>>(wanted);
    m_source.store(ring.get());
    m_outgrownRings.push_back(std::move(m_sourceRing));
    m_sourceRing = std::move(ring);
}

void DspChannel::configureBlocks()
{
    ChannelBlocks& b = *m_blocks;
    const double src = m_srcRate.load();
    const double dst = m_dstRate.load();
    b.shifter.setOsc(m_heterodyne.load() / src);
    b.cwShifter.setOsc(-m_cwPitch / dst);
    b.wfm.setSampleRate(src, false);
    b.wfmResampler.init(src, dst);
    configureMainPath();
    b.am.setSampleRate(dst);
    b.sam.setSampleRate(dst);
    b.nfm.setSampleRate(dst);
    b.am.setPostFilter(m_amPostFilter);
    b.sam.setPostFilter(m_samPostFilter);
    b.limiter.setSampleRate(dst);
    b.anf.setEnable(m_anfEnable.load());
    applyTxRate();
}

void DspChannel::applyTxRate()
{
    ChannelBlocks& b = *m_blocks;
    const double tx = m_txRate.load();
    b.txResampler.init(TxAudioRate, tx);
    b.txLsb.setBandwidth(-TxHalfBand / tx, -TxLowEdge / tx);
    b.txUsb.setBandwidth(TxLowEdge / tx, TxHalfBand / tx);
    b.txDsb.setBandwidth(-TxHalfBand / tx, TxHalfBand / tx);
    b.amModulator.setWidth(TxHalfBand / tx);
    // One transform per codec frame, sized to the frame at the transmit rate (1536
    // points at 48 kHz and at 39062.5 Hz) instead of the next power of two; the blocks
    // then take whatever else that transform holds.
    const int frame = int(std::ceil(ChannelBlocks::TransmitFrame * tx / TxAudioRate));
    for (FastFir64f* f : {&b.txLsb, &b.txUsb, &b.txDsb}) {
        f->setBlockSize(frame);
        f->setBlockSize(f->fftSize() - f->taps() + 1);
    }
}

// The client's band at the audio rate. Without the anti-alias filter the channel filter
// also takes over its sign inversion: the same band with swapped edges is the exact
// negative of the kernel, for free.
void DspChannel::applyChannelBand()
{
    const double dst = m_dstRate.load();
    if (m_antiAliasActive)
        m_blocks->filter.setBandwidth(m_filterLow / dst, m_filterHigh / dst);
    else
        m_blocks->filter.setBandwidth(m_filterHigh / dst, m_filterLow / dst);
}

// 255 taps make a transition of a few kHz at 192 kHz. At higher rates the same
// length would let signals tens of kHz off the band alias into the audio, so the
// kernel grows with the rate ratio to keep the transition as narrow in hertz. The ratio
// is the one left after the half-band stages.
int DspChannel::antiAliasTaps() const
{
    const double src = m_mainRate.load();
    const double dst = m_dstRate.load();
    const double ratio = std::max(src, dst) / std::min(src, dst);
    const int k = std::isfinite(ratio) ? int(std::clamp(std::ceil(ratio / 4.0), 1.0, double(MaxAntiAliasSteps))) : 1;
    return 256 * k - 1;
}

bool DspChannel::antiAliasActive() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_antiAliasActive;
}

int DspChannel::decimatorStages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks ? m_blocks->decimator.stages() : 0;
}

// The main path from the source rate to the audio rate: half-band stages down to the
// audio rate or to less than twice it, then the anti-alias filter at the higher of the
// two remaining rates and the rational resampler. When the stages reach the audio
// rate, or the band spans all of it, the anti-alias filter would only delay: it is left
// out and its sign inversion (gain -1) kept by the channel filter.
void DspChannel::configureMainPath()
{
    const double src = m_srcRate.load();
    const double dst = m_dstRate.load();
    m_mainRate = src;
    if (!m_blocks)
        return;
    ChannelBlocks& b = *m_blocks;
    if (src > dst)
        m_mainRate = b.decimator.init(src, dst, DecimatorPass * dst, DecimatorRejection);
    else
        b.decimator.init(src, src, 0.0, 0.0);
    const double rate = m_mainRate.load();
    // After half-band stages the resampler's input rate is only a little above the audio
    // rate, and its prototype's transition (a fixed share of that rate) comes close
    // enough to the images of in-band signals to let them through near -112 dB: twice
    // the taps halve the transition.
    b.rxResampler.setTapsPerPhase(b.decimator.stages() > 0 ? 2 * DefaultResamplerTaps : DefaultResamplerTaps);
    b.rxResampler.init(rate, dst);
    const double width = (std::min(rate, dst) - m_antiAliasMargin) * 0.5 / std::max(rate, dst);
    const bool reached = b.decimator.stages() > 0 && b.rxResampler.isPassThrough();
    m_antiAliasActive = !reached && !(width >= 0.5);
    // Without half-band stages the anti-alias filter's delay is saved whole when it is
    // left out: the channel filter spends it (and 1.5 ms more) on longer partitions,
    // which cost fewer multiply-adds per sample.
    const bool saved = !m_antiAliasActive && b.decimator.stages() == 0;
    b.filter.setPartition(saved ? SavedPartition : PartitionedFir64f::DefaultPartition);
    applyChannelBand();
    if (!m_antiAliasActive)
        return;
    FastFir64f& filter = b.antiAlias;
    const int taps = antiAliasTaps();
    // Long kernels run on blocks as long as themselves: one transform pair per block,
    // whatever the length.
    const int block = taps > 255 ? taps + 1 : FastFir64f::BlockSize;
    if (block < filter.blockSize()) {
        filter.setBlockSize(block);
        filter.setTaps(taps);
    } else {
        filter.setTaps(taps);
        filter.setBlockSize(block);
    }
    filter.setBandwidth(-width, width);
}

// The most source samples whose resampled block still fits the output buffer: n
// inputs give at most n L / M + 1 outputs.
void DspChannel::updateBlockLimit()
{
    int up = 1, down = 1;
    Resampler64f::gdc(m_srcRate.load(), m_dstRate.load(), up, down);
    long long limit = BlockLimit;
    if (up > 0 && down > 0 && up != down)
        limit = (BlockLimit - 1) * static_cast<long long>(down) / up;
    m_blockLimit = int(std::clamp<long long>(limit, 1, BlockLimit));
}

// The transmit rate follows from the source rate: devices whose rates are multiples
// of 48 kHz take 48 kHz transmit I/Q, the others 39062.5 Hz.
void DspChannel::deriveTxRate()
{
    const double src = m_srcRate.load();
    const bool multiple = std::fabs(src) < 2147483648.0 && static_cast<int>(src) % 48000 == 0;
    const double tx = multiple ? 48000.0 : 39062.5;
    m_txRate = tx;
    if (!m_blocks)
        return;
    applyTxRate();
    clearTxLocked();
}

void DspChannel::open(ClientAbstract* client)
{
    if (m_open.load())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_client = client;
    m_open = true;
    // The client's worker thread opens the channel and is also the one that reads the
    // source ring, so the reader's own discard is safe against the receiver writing.
    if (RingBuffer<Complex>* ring = m_source.load())
        ring->discard();
    if (m_dst) {
        QMutexLocker guard(TransmitBuffer::guardOf(m_dst));
        m_dst->clear();
    }
    // The I/Q tap is left to its reader, the client's I/Q thread: emptying it from
    // this side could race that thread's read. It drains the tap on its own.
    m_agc.clear();
    if (m_blocks) {
        ChannelBlocks& b = *m_blocks;
        b.filter.clear();
        b.wfm.clear();
        b.am.clear();
        b.sam.clear();
        b.antiAlias.clear();
        b.decimator.clear();
        b.rxResampler.clear();
        b.wfmResampler.clear();
        b.txResampler.clear();
        b.nfm.clear();
        b.anf.clear();
    }
    m_gainApplied = 0.0;
}

void DspChannel::close()
{
    m_open = false;
}

bool DspChannel::isOpen()
{
    return m_open.load();
}

RingBuffer<Complex>* DspChannel::srcBuffer()
{
    prepare();
    return m_source.load();
}

SmartBufferEvent* DspChannel::dstBuffer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dst;
}

std::shared_ptr<SmartBufferEvent> DspChannel::iqBuffer()
{
    return m_iqTap;
}

void DspChannel::setDstBuffer(SmartBufferEvent* buffer)
{
    if (buffer)
        prepare();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dst = buffer;
    m_dstShare = TransmitBuffer::shareOf(buffer);
}

void DspChannel::writeToDst(Complex* data, uint count)
{
    if (count == 0)
        return;
    if (!data) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Incorrect input parameters!";
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_blocks)
        return;
    ChannelBlocks& b = *m_blocks;
    for (uint done = 0; done < count;) {
        const int len = int(std::min<uint>(count - done, uint(BlockLimit)));
        int produced = 0;
        b.txResampler.process(data + done, b.txWork.data(), len, produced);
        done += uint(len);
        if (produced <= 0)
            continue;
        modulate(b.txWork.data(), produced);
        if (m_dst)
            m_dst->write(b.txWork.data(), unsigned(produced));
    }
}

void DspChannel::modulate(Complex* data, int count)
{
    ChannelBlocks& b = *m_blocks;
    double gain = 0.0;
    switch (m_modulation.load()) {
    case LSB:
        b.txLsb.process(data, count);
        gain = SidebandTxGain;
        break;
    case USB:
        b.txUsb.process(data, count);
        gain = SidebandTxGain;
        break;
    case DSB:
        b.txDsb.process(data, count);
        gain = DsbTxGain;
        break;
    case AM:
    case SAM:
        b.amModulator.process(data, count);
        gain = AmTxGain;
        break;
    default:
        std::fill(data, data + count, Complex{});
        return;
    }
    gainAndClip(&data[0].re, 2 * count, gain);
}

void DspChannel::clearTx()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    clearTxLocked();
}

void DspChannel::clearTxLocked()
{
    if (m_dst) {
        QMutexLocker guard(TransmitBuffer::guardOf(m_dst));
        m_dst->clear();
    }
    if (!m_blocks)
        return;
    ChannelBlocks& b = *m_blocks;
    b.txLsb.clear();
    b.txUsb.clear();
    b.txDsb.clear();
    b.amModulator.clear();
    b.txResampler.clear();
}

void DspChannel::setTxBuffering(ushort ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dst)
        return;
    const double span = qBound(50, int(ms), 900) * 0.001;
    QMutexLocker guard(TransmitBuffer::guardOf(m_dst));
    m_dst->setThreshold(static_cast<unsigned int>(m_txRate.load() * span));
}

void DspChannel::setSrcSampleRate(Real rate)
{
    if (fuzzyEqual(rate, m_srcRate.load()))
        return;
    if (!usableRate(rate)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Rate refused:" << rate;
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_srcRate = rate;
    const double dst = m_dstRate.load();
    if (m_blocks) {
        ChannelBlocks& b = *m_blocks;
        b.shifter.setOsc(m_heterodyne.load() / rate);
        b.wfm.setSampleRate(rate, false);
        b.wfmResampler.init(rate, dst);
    }
    deriveTxRate();
    m_antiAliasMargin = 0.0;
    configureMainPath();
    updateBlockLimit();
    growSourceRing();
}

Real DspChannel::srcSampleRate() const
{
    return m_srcRate.load();
}

void DspChannel::setDstSampleRate(Real rate)
{
    if (fuzzyEqual(rate, m_dstRate.load()))
        return;
    if (!usableRate(rate)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Rate refused:" << rate;
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dstRate = rate;
    const double src = m_srcRate.load();
    m_agc.setSampleRate(rate);
    if (m_blocks) {
        ChannelBlocks& b = *m_blocks;
        b.wfmResampler.init(src, rate);
        b.am.setSampleRate(rate);
        b.sam.setSampleRate(rate);
        b.nfm.setSampleRate(rate);
        b.cwShifter.setOsc(-m_cwPitch / rate);
        b.limiter.setSampleRate(rate);
    }
    m_antiAliasMargin = 1000.0;
    configureMainPath();
    updateBlockLimit();
}

Real DspChannel::dstSampleRate() const
{
    return m_dstRate.load();
}

void DspChannel::setTxSampleRate(Real)
{
    // The transmit rate follows from the source rate.
}

Real DspChannel::txSampleRate() const
{
    return m_txRate.load();
}

void DspChannel::setModulation(DspChannelAbstract::Modulation modulation)
{
    if (int(modulation) == m_modulation.load())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modulation = int(modulation);
    m_agc.clear();
    if (!m_blocks)
        return;
    ChannelBlocks& b = *m_blocks;
    b.rxResampler.clear();
    switch (int(modulation)) {
    case AM:
        b.am.clear();
        break;
    case SAM:
        b.sam.clear();
        break;
    case NFM:
        b.nfm.clear();
        break;
    default:
        break;
    }
}

DspChannelAbstract::Modulation DspChannel::modulation() const
{
    return DspChannelAbstract::Modulation(m_modulation.load());
}

void DspChannel::setAgcGainMinimum(Real gain)
{
    if (fuzzyEqual(gain, m_agcMinimum.load()) || !std::isfinite(gain))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agcMinimum = gain;
    m_agc.setMinGain(gain);
}

Real DspChannel::agcGainMinimum() const
{
    return m_agcMinimum.load();
}

void DspChannel::setAgcGainMaximum(Real gain)
{
    if (fuzzyEqual(gain, m_agcMaximum.load()) || !std::isfinite(gain))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agcMaximum = gain;
    m_agc.setMaxGain(gain);
    m_agc.setFixedGain(gain);
}

Real DspChannel::agcGainMaximum() const
{
    return m_agcMaximum.load();
}

void DspChannel::setAgcEnable(bool enable)
{
    if (enable == m_agcEnable.load())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agcEnable = enable;
    m_agc.setEnable(enable);
}

bool DspChannel::agcEnable()
{
    return m_agcEnable.load();
}

void DspChannel::setAgcMode(DspChannelAbstract::AgcMode mode)
{
    if (int(mode) == m_agcMode.load())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agcMode = int(mode);
    m_agcEnable = applyAgcMode(m_agc, int(mode));
}

DspChannelAbstract::AgcMode DspChannel::agcMode() const
{
    return DspChannelAbstract::AgcMode(m_agcMode.load());
}

void DspChannel::setAnfEnable(bool enable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_anfEnable = enable;
    if (m_blocks)
        m_blocks->anf.setEnable(enable);
}

bool DspChannel::anfEnable()
{
    return m_anfEnable.load();
}

void DspChannel::setVolume(Real volume)
{
    if (fuzzyEqual(volume, m_volume.load()) || std::isnan(volume))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volume = volume;
    m_volumeTarget = volume > -59.9 ? std::exp(volume * (1.0 / 30.0) * std::log(10.0)) : 0.0;
    if (!std::isfinite(m_volumeTarget))
        m_volumeTarget = 0.0;
}

Real DspChannel::volume()
{
    return m_volume.load();
}

void DspChannel::setHeterodyne(Real freq)
{
    if (fuzzyEqual(freq, m_heterodyne.load()) || !std::isfinite(freq))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heterodyne = freq;
    if (m_blocks)
        m_blocks->shifter.setOsc(freq / m_srcRate.load());
}

Real DspChannel::heterodyne()
{
    return m_heterodyne.load();
}

void DspChannel::setFilter(Real low, Real high)
{
    if (!std::isfinite(low) || !std::isfinite(high))
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (fuzzyEqual(low, m_filterLow) && fuzzyEqual(high, m_filterHigh))
        return;
    m_filterLow = low;
    m_filterHigh = high;
    const double post = std::max(std::fabs(low), std::fabs(high));
    if (m_modulation.load() == AM)
        m_amPostFilter = post;
    else if (m_modulation.load() == SAM)
        m_samPostFilter = post;
    if (!m_blocks)
        return;
    ChannelBlocks& b = *m_blocks;
    applyChannelBand();
    b.am.setPostFilter(m_amPostFilter);
    b.sam.setPostFilter(m_samPostFilter);
}

Real DspChannel::filterLow() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filterLow;
}

Real DspChannel::filterHigh() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filterHigh;
}

void DspChannel::setCwPitch(Real pitch)
{
    if (!std::isfinite(pitch))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fuzzyEqual(pitch, m_cwPitch))
        return;
    m_cwPitch = qBound(300.0, pitch, 1500.0);
    if (m_blocks)
        m_blocks->cwShifter.setOsc(-m_cwPitch / m_dstRate.load());
}

Real DspChannel::cwPitch() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cwPitch;
}

double DspChannel::volumeGain() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gainApplied;
}

double DspChannel::volumeTarget() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_volumeTarget;
}

// Takes what the ring held when called, and no more: a receiver that writes faster than
// this machine processes would otherwise keep the client's thread in here for good, and
// nothing else of that thread (the client's commands, the other clients) would run.
void DspChannel::process()
{
    if (!m_open.load())
        return;
    unsigned int budget = std::numeric_limits<unsigned int>::max();
    for (;;) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Read again under the lock: a higher rate may have given the channel a new ring.
        RingBuffer<Complex>* ring = m_source.load();
        if (!ring || !m_client)
            return;
        budget = std::min(budget, ring->readCount());
        if (budget < MinBlock)
            return;
        budget -= processBlock(*ring, *m_client, budget);
    }
}

// The path's output gain and the volume ramp in one pass. The ramp settles on a value
// that one more step leaves unchanged; from there on it is a constant factor.
void DspChannel::applyOutputGain(Complex* out, int count, double pathGain)
{
    const double target = m_volumeTarget;
    double gain = m_gainApplied;
    int i = 0;
    for (; i < count; ++i) {
        const double next = 0.95 * gain + 0.05 * target;
        if (next == gain)
            break;
        gain = next;
        out[i].re *= pathGain * gain;
        out[i].im *= pathGain * gain;
    }
    if (i < count)
        scale(out + i, count - i, pathGain * gain);
    m_gainApplied = gain;
}

double DspChannel::smeterOffset(int modulation) const
{
    static const double audioOffset = meterOffset(AudioMeterSamples, AudioMeterGain);
    if (modulation == WFM)
        return meterOffset(std::max(1.0, m_srcRate.load() * 0.001), 1.0);
    return audioOffset;
}

// One block of the receive chain, of at most `most` samples; the mutex is held. Returns
// the samples taken.
unsigned int DspChannel::processBlock(RingBuffer<Complex>& ring, ClientAbstract& client, unsigned int most)
{
    ChannelBlocks& b = *m_blocks;
    const int n = int(std::min({ring.readCount(), unsigned(m_blockLimit.load()), most}));
    Complex* in = b.input.data();
    Complex* out = b.output.data();
    ring.read(in, unsigned(n));
    m_iqTap->write(in, unsigned(n));

    const bool shifted = b.shifter.process(in, n);
    if (!shifted)
        qWarning() << "virtual void DspChannel::process()" << __LINE__ << " Failure heterodyne process!";

    int count = 0;
    const int modulation = m_modulation.load();
    if (modulation == WFM) {
        b.meter.process(in, n);
        b.wfm.process(in, n);
        b.wfmResampler.process(in, out, n, count);
    } else {
        // The anti-alias filter runs at the higher of the two rates.
        const int kept = b.decimator.process(in, n);
        if (kept > 0 && m_mainRate.load() > m_dstRate.load()) {
            if (m_antiAliasActive)
                b.antiAlias.process(in, kept);
            b.rxResampler.process(in, out, kept, count);
        } else if (kept > 0) {
            b.rxResampler.process(in, out, kept, count);
            if (count > 0 && m_antiAliasActive)
                b.antiAlias.process(out, count);
        }
        if (count > 0) {
            b.filter.process(out, count);
            b.meter.process(out, count);
            switch (modulation) {
            case AM:
                b.am.process(out, count);
                break;
            case SAM:
                b.sam.process(out, count);
                break;
            case CW:
                b.cwShifter.process(out, count);
                break;
            case NFM:
                b.nfm.process(out, count);
                break;
            default:
                break;
            }
            if (modulation >= AM && modulation <= USB)
                b.anf.process(out, count);
            if (modulation != NFM)
                m_agc.process(out, unsigned(count));
        }
    }

    applyOutputGain(out, count, modulation == WFM ? WfmGain : AudioGain);
    if (count > 0) {
        b.limiter.process(out, unsigned(count));
        b.clipper.process(out, unsigned(count));
    }

    if (shifted) {
        if (count > 0)
            client.setAudio(out, count);
        client.setSmeter(b.meter.dbm() + smeterOffset(modulation));
    }
    return unsigned(n);
}
