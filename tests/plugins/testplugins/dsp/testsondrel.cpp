/*
 * Implements a test engine that routes receive blocks and transmit samples between the host
 * callbacks and attached channels. Receiver state (per-receiver rates and the attachment list)
 * sits behind m_rxLock, and transmit buffers sit behind m_txLock; addChannel takes the two locks
 * one after the other, never nested. setReceivers must run while closed before any channel can
 * attach, because with no receivers addChannel and callbackRx refuse every index. A channel
 * attached to receiver r writes into transmit buffer r, which callbackTx reads for transmitter r.
 * close() reports the counters kept by the callbacks.
 */
#include "testsondrel.h"

#include <QThread>
#include <algorithm>

#include "calllog.h"
#include "dspchannelabstract.h"
#include "smartbufferevent.h"

TestSondrel::TestSondrel(int id, QObject* parent) : SondrelAbstract(parent), m_tag(QStringLiteral("sondrel:%1").arg(id))
{
    // Lives in the thread that made the engine (the main thread); a driver may open
    // the engine from any thread, so the timer runs always and looks at the flag.
    connect(&m_spectrumTimer, &QTimer::timeout, this, &TestSondrel::onSpectrumTimer);
    // The timer ticks from construction; before open() each tick returns at once.
    m_spectrumTimer.start(33);
    // Guarantees transmit buffer 0, sized at the default 48000 rate, so receiver 0 can take a
    // channel once receivers exist.
    setTransmitters(1);
}

TestSondrel::~TestSondrel()
{
    log(QStringLiteral("destroyed"));
    qDeleteAll(m_txBuffers);
}

void TestSondrel::log(const QString& call, const QString& arguments) const
{
    CallLog::write(m_tag, call, arguments);
}

void TestSondrel::onSpectrumTimer()
{
    if (!m_open)
        return;
    // One signal per receiver index per tick, and none when setReceivers was never called.
    const int count = receivers();
    for (int rx = 0; rx < count; ++rx)
        emit spectrumRxChanged(rx);
}

void TestSondrel::setNoiseBlancer(bool enable, int receiver)
{
    log(QStringLiteral("setNoiseBlancer"), QStringLiteral("%1 %2").arg(enable ? "true" : "false").arg(receiver));
}

void TestSondrel::setReceivers(int count)
{
    log(QStringLiteral("setReceivers"), QString::number(count));
    // Ignored while open or for a count of 0 or less, which leaves rates and attachments as they
    // were.
    if (m_open || count <= 0)
        return;
    QMutexLocker lock(&m_rxLock);
    // Every rate resets to its default, even for receivers that remain.
    m_srcRates = QVector<Real>(count, 1.0);
    m_dstRates = QVector<Real>(count, 48000.0);
    // As in the real engine, channels of the receivers that stay remain attached.
    for (int i = m_channels.size() - 1; i >= 0; --i) {
        // The loop walks backwards so removeAt does not skip the entry that slides into the freed
        // slot.
        if (m_channels.at(i).receiver >= count)
            m_channels.removeAt(i);
    }
}

int TestSondrel::receivers() const
{
    QMutexLocker lock(&m_rxLock);
    return m_srcRates.size();
}

void TestSondrel::setTransmitters(int count)
{
    log(QStringLiteral("setTransmitters"), QString::number(count));
    // A count below the current size leaves all buffers in place.
    if (count < 1)
        return;
    // Buffers are never taken away: a channel may still write into one.
    QMutexLocker lock(&m_txLock);
    while (m_txBuffers.size() < count) {
        // Each buffer holds two seconds at the current transmit rate and gets a threshold of a
        // fifth of a second, e.g. 96000 and 9600 samples at 48000. A later setTxSampleRate does
        // not resize existing buffers.
        auto buffer = new SmartBufferEvent(static_cast<unsigned int>(2 * m_txRate));
        buffer->setThreshold(static_cast<unsigned int>(0.2 * m_txRate));
        m_txBuffers.append(buffer);
    }
}

int TestSondrel::transmitters() const
{
    QMutexLocker lock(&m_txLock);
    return m_txBuffers.size();
}

void TestSondrel::open()
{
    log(QStringLiteral("open"));
    m_open = true;
}

bool TestSondrel::close()
{
    log(QStringLiteral("close"), QStringLiteral("rx_samples=%1 rx_refused=%2 tx_samples=%3 spectra=%4")
                                     .arg(m_rxSamples.load())
                                     .arg(m_rxRefused.load())
                                     .arg(m_txSamples.load())
                                     .arg(m_spectraRead.load()));
    // Returns whether the engine was open, so only the first of two closes answers true; the
    // counters are not reset.
    return m_open.exchange(false);
}

bool TestSondrel::isOpen() const
{
    return m_open;
}

void TestSondrel::addChannel(DspChannelAbstract* channel, int receiver)
{
    log(QStringLiteral("addChannel"), QString::number(receiver));
    if (!channel)
        return;
    SmartBufferEvent* txBuffer = nullptr;
    {
        QMutexLocker lock(&m_txLock);
        // The receiver index also picks the transmit buffer, so it must exist on both sides. The
        // first lock is released before the second is taken.
        if (receiver < 0 || receiver >= m_txBuffers.size())
            return;
        txBuffer = m_txBuffers.at(receiver);
    }
    QMutexLocker lock(&m_rxLock);
    if (receiver >= m_srcRates.size())
        return;
    // Rates are copied at attach time; later engine rate changes do not reach channels already
    // attached.
    channel->setSrcSampleRate(m_srcRates.at(receiver));
    channel->setDstSampleRate(m_dstRates.at(receiver));
    channel->setTxSampleRate(m_txRate);
    channel->setDstBuffer(txBuffer);
    // There is no duplicate check. The same channel attached twice receives each block twice, and
    // removeChannel takes out one entry per call.
    m_channels.append(Attached{channel, receiver});
}

bool TestSondrel::removeChannel(DspChannelAbstract* channel)
{
    log(QStringLiteral("removeChannel"));
    // A slow removal widens the moment in which its caller holds the channel.
    static const int delay = CallLog::envInt("VALKOR_TESTDSP_REMOVE_DELAY_MS", 0);
    if (delay > 0)
        QThread::msleep(static_cast<unsigned long>(delay));
    // Once this lock is held, no callbackRx is copying into the channel, and none will after the
    // removal.
    QMutexLocker lock(&m_rxLock);
    for (int i = 0; i < m_channels.size(); ++i) {
        if (m_channels.at(i).channel == channel) {
            m_channels.removeAt(i);
            return true;
        }
    }
    return false;
}

void TestSondrel::setSrcSampleRate(int receiver, Real rate)
{
    log(QStringLiteral("setSrcSampleRate"), QStringLiteral("%1 %2").arg(receiver).arg(rate, 0, 'f', 1));
    QMutexLocker lock(&m_rxLock);
    // A negative receiver sets every receiver; an index past the end is ignored.
    if (receiver < 0)
        std::fill(m_srcRates.begin(), m_srcRates.end(), rate);
    else if (receiver < m_srcRates.size())
        m_srcRates[receiver] = rate;
}

Real TestSondrel::srcSampleRate(int receiver) const
{
    QMutexLocker lock(&m_rxLock);
    // Out-of-range receivers read as 0.0.
    return receiver >= 0 && receiver < m_srcRates.size() ? m_srcRates.at(receiver) : 0.0;
}

void TestSondrel::setDstSampleRate(int receiver, Real rate)
{
    log(QStringLiteral("setDstSampleRate"), QStringLiteral("%1 %2").arg(receiver).arg(rate, 0, 'f', 1));
    QMutexLocker lock(&m_rxLock);
    if (receiver < 0)
        std::fill(m_dstRates.begin(), m_dstRates.end(), rate);
    else if (receiver < m_dstRates.size())
        m_dstRates[receiver] = rate;
}

Real TestSondrel::dstSampleRate(int receiver) const
{
    QMutexLocker lock(&m_rxLock);
    return receiver >= 0 && receiver < m_dstRates.size() ? m_dstRates.at(receiver) : 0.0;
}

void TestSondrel::setTxSampleRate(Real rate)
{
    log(QStringLiteral("setTxSampleRate"), QString::number(rate, 'f', 1));
    // Stored without a lock. It sizes only buffers made afterwards and is copied to channels when
    // they attach.
    m_txRate = rate;
}

Real TestSondrel::txSampleRate() const
{
    return m_txRate;
}

void TestSondrel::setSpectrumSize(int size)
{
    log(QStringLiteral("setSpectrumSize"), QString::number(size));
    // Stored only; the ramp length comes from the caller of the readSpectrum methods, not from
    // this value.
    m_spectrumSize = size;
}

int TestSondrel::spectrumSize() const
{
    return m_spectrumSize;
}

void TestSondrel::setCwPitch(Real pitch)
{
    // Logged only; the pitch is neither stored nor forwarded to channels.
    log(QStringLiteral("setCwPitch"), QString::number(pitch, 'f', 1));
}

void TestSondrel::ramp(float* data, int length)
{
    if (!data || length <= 0)
        return;
    // Linear from -130 to -30 across the bins; e.g. length 5 gives -130, -105, -80, -55, -30, and
    // a single bin is -130.
    for (int i = 0; i < length; ++i)
        data[i] = length == 1 ? -130.0f : -130.0f + 100.0f * static_cast<float>(i) / static_cast<float>(length - 1);
}

void TestSondrel::readSpectrumRx(int receiver, float* data, int length)
{
    Q_UNUSED(receiver)
    ++m_spectraRead;
    ramp(data, length);
}

void TestSondrel::readSpectrumTx(int receiver, float* data, int length)
{
    Q_UNUSED(receiver)
    ramp(data, length);
}

void TestSondrel::readSpectrumBx(int receiver, float* data, int length)
{
    Q_UNUSED(receiver)
    ramp(data, length);
}

bool TestSondrel::callbackRx(Complex* in, Complex* out, int count, int receiver)
{
    Q_UNUSED(out)
    if (!m_open || !in || count <= 0)
        return false;
    QMutexLocker lock(&m_rxLock);
    if (receiver < 0 || receiver >= m_srcRates.size()) {
        ++m_rxRefused;
        return false;
    }
    // Every channel on this receiver gets the same block copied into its source ring.
    for (const Attached& attached : qAsConst(m_channels)) {
        if (attached.receiver == receiver)
            attached.channel->srcBuffer()->write(in, static_cast<unsigned int>(count));
    }
    // Counted for each accepted block even when no channel is attached.
    m_rxSamples += count;
    return true;
}

bool TestSondrel::callbackTx(Complex* in, Complex* out, int count, int transmitter)
{
    Q_UNUSED(in)
    if (!m_open || !out || count <= 0)
        return false;
    QMutexLocker lock(&m_txLock);
    if (transmitter < 0 || transmitter >= m_txBuffers.size())
        return false;
    // Reads from the buffer that the channel of the same index writes; the counter adds the
    // requested count.
    m_txBuffers.at(transmitter)->read(out, static_cast<unsigned int>(count));
    m_txSamples += count;
    return true;
}

// Always declines, so no block is ever taken here.
bool TestSondrel::callbackBs(Complex* data, int count, int receiver)
{
    Q_UNUSED(data)
    Q_UNUSED(count)
    Q_UNUSED(receiver)
    return false;
}
