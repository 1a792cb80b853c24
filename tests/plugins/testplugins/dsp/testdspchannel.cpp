/*
 * Implements a test receive channel whose state sits behind one mutex, m_lock, taken by the
 * setters, getters, writeToDst, clearTx and process. The engine writes I/Q into the source ring.
 * process() drains that ring in Chunk-sized reads and turns the drained sample count into a number
 * of audio samples due at the destination rate. It synthesises that many tone samples, copies as
 * many as fit into the I/Q tap, and hands all of them plus an S-meter value to the client given to
 * open(). Transmit samples go the other way, through writeToDst into the buffer set by
 * setDstBuffer.
 */
#include "testdspchannel.h"

#include <cmath>
#include <vector>

#include "calllog.h"
#include "clientabstract.h"
#include "smartbufferevent.h"

namespace {
// The source ring holds 262144 samples; process() reads it back in blocks of Chunk (4096), so one
// call may loop many times when the engine ran ahead.
constexpr unsigned int SourceCapacity = 1u << 18;
constexpr unsigned int Chunk = 4096;
}

// The tag carries the id into every log line. The I/Q tap holds 65536 samples and is a shared_ptr,
// so a holder of iqBuffer() keeps it alive past this channel.
TestDspChannel::TestDspChannel(int id, QObject* parent)
    : DspChannelAbstract(parent),
      m_tag(QStringLiteral("channel:%1").arg(id)),
      m_src(SourceCapacity),
      m_iq(std::make_shared<SmartBufferEvent>(1u << 16))
{
}

TestDspChannel::~TestDspChannel()
{
    // The counters are atomics, so this final line reads them without the lock. tx_written is the
    // sum of the counts offered to writeToDst, including blocks that did not fit.
    log(QStringLiteral("destroyed"), QStringLiteral("processed=%1 tx_written=%2")
                                         .arg(m_processed.load())
                                         .arg(m_txWritten.load()));
}

void TestDspChannel::log(const QString& call, const QString& arguments) const
{
    CallLog::write(m_tag, call, arguments);
}

void TestDspChannel::open(ClientAbstract* client)
{
    log(QStringLiteral("open"));
    // process() reads the client and the flag under the same lock and does nothing until both are
    // set.
    QMutexLocker lock(&m_lock);
    m_client = client;
    m_open = true;
}

void TestDspChannel::close()
{
    log(QStringLiteral("close"));
    QMutexLocker lock(&m_lock);
    // The client pointer is kept; process() stops on the flag alone, and a later open() replaces
    // the client.
    m_open = false;
}

bool TestDspChannel::isOpen()
{
    QMutexLocker lock(&m_lock);
    return m_open;
}

RingBuffer<Complex>* TestDspChannel::srcBuffer()
{
    // Returned without the lock because the ring is a member that lives as long as the channel,
    // and the engine writes into it directly.
    return &m_src;
}

SmartBufferEvent* TestDspChannel::dstBuffer()
{
    QMutexLocker lock(&m_lock);
    return m_dst;
}

std::shared_ptr<SmartBufferEvent> TestDspChannel::iqBuffer()
{
    return m_iq;
}

void TestDspChannel::setDstBuffer(SmartBufferEvent* buffer)
{
    log(QStringLiteral("setDstBuffer"));
    QMutexLocker lock(&m_lock);
    // The channel only keeps this pointer and never deletes the buffer.
    m_dst = buffer;
}

void TestDspChannel::writeToDst(Complex* data, uint count)
{
    QMutexLocker lock(&m_lock);
    // A null buffer, null data or an empty block is dropped without being counted.
    if (!m_dst || !data || count == 0)
        return;
    // Only the first non-empty write is logged, while the running total is still zero.
    if (m_txWritten == 0)
        log(QStringLiteral("writeToDst"), QStringLiteral("first count=%1").arg(count));
    // A block larger than the free space is skipped whole rather than cut; for example, count 5000
    // with writeCount() 4000 writes nothing.
    if (count <= m_dst->writeCount())
        m_dst->write(data, count);
    // Counted even when the block was skipped above.
    m_txWritten += count;
}

void TestDspChannel::clearTx()
{
    log(QStringLiteral("clearTx"));
    QMutexLocker lock(&m_lock);
    if (m_dst)
        m_dst->clear();
}

void TestDspChannel::setTxBuffering(ushort ms)
{
    // Logged only; the value is not stored and changes nothing.
    log(QStringLiteral("setTxBuffering"), QString::number(ms));
}

void TestDspChannel::setSrcSampleRate(Real rate)
{
    log(QStringLiteral("setSrcSampleRate"), QString::number(rate, 'f', 1));
    QMutexLocker lock(&m_lock);
    m_srcRate = rate;
}

Real TestDspChannel::srcSampleRate() const
{
    QMutexLocker lock(&m_lock);
    return m_srcRate;
}

void TestDspChannel::setDstSampleRate(Real rate)
{
    log(QStringLiteral("setDstSampleRate"), QString::number(rate, 'f', 1));
    QMutexLocker lock(&m_lock);
    m_dstRate = rate;
}

Real TestDspChannel::dstSampleRate() const
{
    QMutexLocker lock(&m_lock);
    return m_dstRate;
}

void TestDspChannel::setTxSampleRate(Real rate)
{
    log(QStringLiteral("setTxSampleRate"), QString::number(rate, 'f', 1));
    QMutexLocker lock(&m_lock);
    m_txRate = rate;
}

Real TestDspChannel::txSampleRate() const
{
    QMutexLocker lock(&m_lock);
    return m_txRate;
}

void TestDspChannel::setModulation(DspChannelAbstract::Modulation modulation)
{
    log(QStringLiteral("setModulation"), QString::number(modulation));
    QMutexLocker lock(&m_lock);
    m_modulation = modulation;
}

DspChannelAbstract::Modulation TestDspChannel::modulation() const
{
    QMutexLocker lock(&m_lock);
    return m_modulation;
}

void TestDspChannel::setAgcGainMinimum(Real gain)
{
    log(QStringLiteral("setAgcGainMinimum"), QString::number(gain));
    QMutexLocker lock(&m_lock);
    m_agcMin = gain;
}

Real TestDspChannel::agcGainMinimum() const
{
    QMutexLocker lock(&m_lock);
    return m_agcMin;
}

void TestDspChannel::setAgcGainMaximum(Real gain)
{
    log(QStringLiteral("setAgcGainMaximum"), QString::number(gain));
    QMutexLocker lock(&m_lock);
    m_agcMax = gain;
}

Real TestDspChannel::agcGainMaximum() const
{
    QMutexLocker lock(&m_lock);
    return m_agcMax;
}

void TestDspChannel::setAgcEnable(bool enable)
{
    log(QStringLiteral("setAgcEnable"), enable ? QStringLiteral("true") : QStringLiteral("false"));
    QMutexLocker lock(&m_lock);
    m_agc = enable;
}

bool TestDspChannel::agcEnable()
{
    QMutexLocker lock(&m_lock);
    return m_agc;
}

void TestDspChannel::setAgcMode(DspChannelAbstract::AgcMode mode)
{
    log(QStringLiteral("setAgcMode"), QString::number(mode));
    QMutexLocker lock(&m_lock);
    m_agcMode = mode;
}

DspChannelAbstract::AgcMode TestDspChannel::agcMode() const
{
    QMutexLocker lock(&m_lock);
    return m_agcMode;
}

void TestDspChannel::setAnfEnable(bool enable)
{
    log(QStringLiteral("setAnfEnable"), enable ? QStringLiteral("true") : QStringLiteral("false"));
    QMutexLocker lock(&m_lock);
    m_anf = enable;
}

bool TestDspChannel::anfEnable()
{
    QMutexLocker lock(&m_lock);
    return m_anf;
}

void TestDspChannel::setVolume(Real volume)
{
    log(QStringLiteral("setVolume"), QString::number(volume));
    QMutexLocker lock(&m_lock);
    m_volume = volume;
}

Real TestDspChannel::volume()
{
    QMutexLocker lock(&m_lock);
    return m_volume;
}

void TestDspChannel::setHeterodyne(Real freq)
{
    log(QStringLiteral("setHeterodyne"), QString::number(freq, 'f', 1));
    QMutexLocker lock(&m_lock);
    m_heterodyne = freq;
}

Real TestDspChannel::heterodyne()
{
    QMutexLocker lock(&m_lock);
    return m_heterodyne;
}

void TestDspChannel::setFilter(Real low, Real high)
{
    log(QStringLiteral("setFilter"), QStringLiteral("%1 %2").arg(low, 0, 'f', 1).arg(high, 0, 'f', 1));
    QMutexLocker lock(&m_lock);
    m_filterLow = low;
    m_filterHigh = high;
}

Real TestDspChannel::filterLow() const
{
    QMutexLocker lock(&m_lock);
    return m_filterLow;
}

Real TestDspChannel::filterHigh() const
{
    QMutexLocker lock(&m_lock);
    return m_filterHigh;
}

void TestDspChannel::setCwPitch(Real pitch)
{
    log(QStringLiteral("setCwPitch"), QString::number(pitch, 'f', 1));
    QMutexLocker lock(&m_lock);
    m_cwPitch = pitch;
}

Real TestDspChannel::cwPitch() const
{
    QMutexLocker lock(&m_lock);
    return m_cwPitch;
}

void TestDspChannel::process()
{
    // The whole pass runs under the lock, including the calls into the client, so the setters wait
    // for it to finish.
    QMutexLocker lock(&m_lock);
    if (!m_open || !m_client)
        return;
    std::vector<Complex> block(Chunk);
    double energy = 0.0;
    unsigned int consumed = 0;
    // Drains everything readable now and sums |s|² over all of it for the meter.
    while (m_src.readCount() > 0) {
        const unsigned int n = std::min(Chunk, m_src.readCount());
        m_src.read(block.data(), n);
        for (unsigned int i = 0; i < n; ++i)
            energy += block[i].re * block[i].re + block[i].im * block[i].im;
        consumed += n;
    }
    // No new I/Q means no audio and no meter update.
    if (consumed == 0)
        return;
    ++m_processed;

    // Audio due is consumed × dst/src plus the fraction left from before. For example, src 192000,
    // dst 48000 and 1001 samples give 250.25, so 250 are made now and 0.25 carries over. A src
    // rate of 0 or below counts as 1.
    m_audioDue += consumed * m_dstRate / (m_srcRate > 0.0 ? m_srcRate : 1.0);
    const int count = static_cast<int>(m_audioDue);
    m_audioDue -= count;
    // Volume is in dB around an amplitude of 0.5: 0 dB gives 0.5 and -20 dB gives 0.05.
    const double gain = 0.5 * std::pow(10.0, m_volume / 20.0);
    std::vector<Complex> audio(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double phase = 2.0 * M_PI * ToneHz * static_cast<double>(m_audioPhase++) / m_dstRate;
        audio[static_cast<size_t>(i)].re = gain * std::sin(phase);
        audio[static_cast<size_t>(i)].im = gain * std::cos(phase);
    }
    // Mean power in dB minus 10. The 1e-20 keeps log10 finite on silence: unit-magnitude samples
    // give -10, and all-zero ones give about -210.
    const double dbm = 10.0 * std::log10(energy / consumed + 1e-20) - 10.0;
    ClientAbstract* client = m_client;
    if (count > 0) {
        // The tap gets only what fits in its free space, while the client always gets all count
        // samples.
        m_iq->write(audio.data(), static_cast<unsigned int>(std::min<size_t>(audio.size(), m_iq->writeCount())));
        client->setAudio(audio.data(), count);
    }
    client->setSmeter(dbm);
}
