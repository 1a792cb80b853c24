#ifndef SONDREL_H
#define SONDREL_H

#include <QList>
#include <QMutex>
#include <QVector>

#include <atomic>
#include <chrono>
#include <memory>

#include "logthrottle.h"
#include "nb64f.h"
#include "norlundcomplex.h"
#include "ringbufferevent.h"
#include "sondrelabstract.h"

class DspReceiver;
class DspSpectrum;
class QSignalMapper;
class TransmitBuffer;

// The DSP engine of one device. Driver threads push received I/Q into one input ring
// per receiver (callbackRx); the engine thread drains every input ring, blanks
// impulses, feeds the receiver's spectrum analyser and passes the block to the
// receiver's thread, which fans it out to the attached channels. Channels write
// modulated transmit I/Q into one transmit buffer per transmitter, which the driver
// drains (callbackTx). Each new spectrum is announced as spectrumRxChanged in the
// thread that made the engine.
class Sondrel : public SondrelAbstract
{
    Q_OBJECT
public:
    // Shortest time between two passes of the engine thread that find samples.
    static constexpr std::chrono::microseconds MinPass{2000};

    explicit Sondrel(QObject* parent = nullptr);
    ~Sondrel() override;

    void setNoiseBlancer(bool enable, int receiver) override;
    void setReceivers(int count) override;
    int receivers() const override;
    void setTransmitters(int count) override;
    int transmitters() const override;
    void open() override;
    bool close() override;
    bool isOpen() const override;
    void addChannel(DspChannelAbstract* channel, int receiver) override;
    bool removeChannel(DspChannelAbstract* channel) override;
    void setSrcSampleRate(int receiver, Real rate) override;
    Real srcSampleRate(int receiver) const override;
    void setDstSampleRate(int receiver, Real rate) override;
    Real dstSampleRate(int receiver) const override;
    void setTxSampleRate(Real rate) override;
    Real txSampleRate() const override;
    void setSpectrumSize(int size) override;
    int spectrumSize() const override;
    void setCwPitch(Real pitch) override;
    void readSpectrumRx(int receiver, float* data, int length) override;
    void readSpectrumTx(int receiver, float* data, int length) override;
    void readSpectrumBx(int receiver, float* data, int length) override;
    bool callbackRx(Complex* in, Complex* out, int count, int receiver) override;
    bool callbackTx(Complex* in, Complex* out, int count, int transmitter) override;
    bool callbackBs(Complex* data, int count, int receiver) override;

    // For tests and benchmarks: the parts of one receiver or transmitter.
    RingBufferEvent<Complex>* inputRing(int receiver) const;
    DspReceiver* receiver(int receiver) const;
    DspSpectrum* spectrum(int receiver) const;
    TransmitBuffer* transmitBuffer(int transmitter) const;
    bool isBlankerEnabled(int receiver) const;
    // Bytes of sample and spectrum storage the engine holds: rings, receivers' blocks,
    // spectrum analysers and transmit buffers.
    size_t bufferBytes() const;

protected:
    void run() override;

private:
    void resizeSpectra(QList<DspSpectrum*>& spectra, QSignalMapper* mapper, int count);
    // True when some ring held samples.
    bool drainInputs(Complex* work, unsigned int workSize);
    // Rings at the size the receivers' rates need, or at their smallest while closed.
    void sizeRings(bool open);

    std::atomic<bool> m_open{false};
    std::atomic<bool> m_ready{false};
    QVector<Real> m_srcRates;
    QVector<Real> m_dstRates;
    Real m_txRate = 48000.0;
    mutable QMutex m_rxMutex;
    mutable QMutex m_txMutex;
    QList<DspSpectrum*> m_rxSpectra;
    QList<DspSpectrum*> m_txSpectra;
    QSignalMapper* m_rxMapper;
    QSignalMapper* m_txMapper;
    QSignalMapper* m_bsMapper;
    QList<DspReceiver*> m_receivers;
    QList<RingBufferEvent<Complex>*> m_inputs;
    QVector<std::shared_ptr<TransmitBuffer>> m_txBuffers;
    QVector<Nb64f> m_blankers;
    // Full rings would otherwise log a line per block.
    LogThrottle m_inputSkipLog;
    LogThrottle m_receiverSkipLog;
};

#endif // SONDREL_H
