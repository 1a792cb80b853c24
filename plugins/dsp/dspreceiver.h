#ifndef DSPRECEIVER_H
#define DSPRECEIVER_H

#include <QList>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <chrono>
#include <vector>

#include "logthrottle.h"
#include "norlundcomplex.h"
#include "ringbufferevent.h"

class DspChannelAbstract;

// One receiver of an engine: its thread copies each block the engine thread puts into
// the receiver's ring into the source ring of every attached channel. A channel whose
// ring has no room for a block misses that block; the others still get it.
class DspReceiver : public QThread
{
    Q_OBJECT
public:
    static constexpr int BlockLimit = 16384;
    static constexpr unsigned int MinBlock = 50;
    static constexpr std::chrono::microseconds MinPass{2000};

    explicit DspReceiver(QObject* parent = nullptr);
    ~DspReceiver() override;

    // Starts the thread with an empty ring of the given size (receivers that never run
    // stay small).
    void open(unsigned int ringSize);
    // Gives the ring's and the work block's memory back; only while neither this
    // thread nor the engine's runs.
    void release();
    // Bytes of sample storage held (ring and work block).
    size_t bufferBytes() const;
    // Ends the thread and waits for it.
    void close();
    bool isOpen() const { return m_open.load(); }

    RingBufferEvent<Complex>* srcBuffer() { return &m_ring; }
    void addChannel(DspChannelAbstract* channel);
    bool removeChannel(DspChannelAbstract* channel);
    int channelCount() const { return m_channelCount.load(); }
    void setCwPitch(Real pitch);

    // Hands out what waits in the ring, in blocks of MinBlock to BlockLimit samples;
    // true when there was at least one block.
    bool process();

protected:
    void run() override;

private:
    std::atomic<bool> m_open{false};
    std::atomic<int> m_channelCount{0};
    QMutex m_channelMutex;
    RingBufferEvent<Complex> m_ring;
    std::vector<Complex> m_work;
    QList<DspChannelAbstract*> m_channels;
    // A channel whose ring is full would otherwise log a line per block.
    LogThrottle m_skipLog;
};

#endif // DSPRECEIVER_H
