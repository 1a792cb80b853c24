/*
 * Collects what a channel delivers to its client, under a mutex so that the test thread can read
 * while a worker thread writes. The getters return copies taken under the lock. The spectrum,
 * message and process calls are ignored.
 */
#ifndef FAKECLIENT_H
#define FAKECLIENT_H

#include <QMutex>

#include <vector>

#include "clientabstract.h"

// Stands in for the server's client: keeps the audio and S-meter values a channel
// hands over, and the length of every audio block.
class FakeClient : public ClientAbstract
{
public:
    void setSpectrumRx(float*, int) override {}
    // Appends the samples and records the block length, so tests can check both the total and how
    // the audio was cut.
    void setAudio(Complex* data, int count) override
    {
        QMutexLocker lock(&m_mutex);
        m_audio.insert(m_audio.end(), data, data + count);
        m_blocks.push_back(count);
    }
    void setSmeter(double dbm) override
    {
        QMutexLocker lock(&m_mutex);
        m_smeter.push_back(dbm);
    }
    void writeMessage(const QString&) override {}
    void process() override {}

    std::vector<Complex> audio() const
    {
        QMutexLocker lock(&m_mutex);
        return m_audio;
    }
    std::vector<int> blocks() const
    {
        QMutexLocker lock(&m_mutex);
        return m_blocks;
    }
    std::vector<double> smeter() const
    {
        QMutexLocker lock(&m_mutex);
        return m_smeter;
    }
    size_t audioCount() const
    {
        QMutexLocker lock(&m_mutex);
        return m_audio.size();
    }
    // Resets all three records together, keeping them consistent with each other.
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_audio.clear();
        m_blocks.clear();
        m_smeter.clear();
    }

private:
    mutable QMutex m_mutex;
    std::vector<Complex> m_audio;
    std::vector<int> m_blocks;
    std::vector<double> m_smeter;
};

#endif // FAKECLIENT_H
