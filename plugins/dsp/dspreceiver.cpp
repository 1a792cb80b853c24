#include "dspreceiver.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <thread>

#include "dspchannelabstract.h"

DspReceiver::DspReceiver(QObject* parent)
    : QThread(parent)
    , m_ring(1u)
{
}

DspReceiver::~DspReceiver()
{
    close();
}

void DspReceiver::open(unsigned int ringSize)
{
    if (m_open.load())
        return;
    m_open = true;
    // The thread is not running, so nothing else touches the ring now.
    m_ring.resize(ringSize);
    m_ring.clear();
    m_work.resize(size_t(BlockLimit));
    start(QThread::HighPriority);
}

void DspReceiver::close()
{
    if (!m_open.load())
        return;
    m_open = false;
    quit();
    wait();
}

void DspReceiver::release()
{
    if (m_open.load())
        return;
    m_ring.resize(1u);
    std::vector<Complex>().swap(m_work);
}

size_t DspReceiver::bufferBytes() const
{
    return size_t(m_ring.size()) * sizeof(Complex) + m_work.capacity() * sizeof(Complex);
}

void DspReceiver::addChannel(DspChannelAbstract* channel)
{
    if (!channel)
        return;
    // The channel makes its source ring now, in the caller's thread, not on the
    // receiver thread's first block.
    channel->srcBuffer();
    QMutexLocker lock(&m_channelMutex);
    if (m_channels.contains(channel))
        return;
    m_channels.append(channel);
    ++m_channelCount;
}

bool DspReceiver::removeChannel(DspChannelAbstract* channel)
{
    if (!channel)
        return false;
    QMutexLocker lock(&m_channelMutex);
    if (!m_channels.removeOne(channel))
        return false;
    --m_channelCount;
    return true;
}

void DspReceiver::setCwPitch(Real pitch)
{
    QMutexLocker lock(&m_channelMutex);
    for (DspChannelAbstract* channel : qAsConst(m_channels))
        channel->setCwPitch(pitch);
}

bool DspReceiver::process()
{
    bool any = false;
    // Made by open(); a receiver driven without its thread makes it here.
    if (m_work.size() < size_t(BlockLimit))
        m_work.resize(size_t(BlockLimit));
    while (m_ring.readCount() >= MinBlock) {
        any = true;
        const unsigned int n = std::min<unsigned int>(m_ring.readCount(), unsigned(BlockLimit));
        m_ring.read(m_work.data(), n);
        QMutexLocker lock(&m_channelMutex);
        for (DspChannelAbstract* channel : qAsConst(m_channels)) {
            RingBuffer<Complex>* source = channel->srcBuffer();
            int held = 0;
            if (n > source->writeCount()) {
                if (m_skipLog.allow(held)) {
                    QDebug line = qDebug() << "void DspReceiver::process()" << "Skip bytes:" << n;
                    if (held > 0)
                        line << "Not logged since the last report:" << held;
                }
            } else
                source->write(m_work.data(), n);
        }
    }
    return any;
}

void DspReceiver::run()
{
    while (m_open.load()) {
        const auto pass = std::chrono::steady_clock::now();
        // As the engine thread: at most one pass every MinPass while samples flow, and
        // no spinning on a remainder too short for a block.
        if (process() || m_ring.readCount() > 0)
            std::this_thread::sleep_until(pass + MinPass);
        if (m_ring.readCount() == 0 && m_ring.lastFill() == 0)
            m_ring.waitForData(10);
    }
}
