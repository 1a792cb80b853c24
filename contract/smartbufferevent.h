#ifndef SMARTBUFFEREVENT_H
#define SMARTBUFFEREVENT_H

#include <QObject>
#include <QVector>
#include <atomic>

#include "contractglobal.h"
#include "norlundcomplex.h"

// Single-producer single-consumer ring of samples with pre-buffering: reads yield
// zeros until more than `threshold` samples are stored, so a consumer that runs at a
// steady rate (a transmitter, an encoder) never starts on a trickle.
class CONTRACT_EXPORT SmartBufferEvent : public QObject
{
    Q_OBJECT
public:
    explicit SmartBufferEvent(unsigned int size, QObject* parent = nullptr);

    // Producer side.
    void write(Complex* items, unsigned int n);
    unsigned int writeCount() const;

    // Consumer side.
    void read(Complex* destination, unsigned int n);
    unsigned int readCount() const;

    unsigned int size() const;
    unsigned int threshold() const;
    unsigned int hysteresis() const;
    bool isBuffering() const;

    // Set-up operations, for moments when the ring is idle.
    void setThreshold(unsigned int t);
    void setHysteresis(unsigned int h);
    void clear();
    void resize(unsigned int size);

    // Smallest power of two not below size (0 for 0 and for sizes above 2^31).
    static quint32 roundCapacity(unsigned int size);

signals:
    void readyRead();

private:
    void discardVisible();

    quint32 m_capacity;
    quint32 m_readIndex = 0;
    quint32 m_writeIndex = 0;
    quint32 m_mask;
    quint32 m_threshold = 0;
    quint32 m_hysteresis = 1;
    std::atomic<bool> m_buffering{true};
    std::atomic<quint32> m_fill{0};
    std::atomic<quint32> m_free;
    QVector<Complex> m_storage;
};

#endif // SMARTBUFFEREVENT_H
