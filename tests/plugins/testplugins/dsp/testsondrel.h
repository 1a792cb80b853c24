#ifndef TESTSONDREL_H
#define TESTSONDREL_H

#include <QList>
#include <QMutex>
#include <QTimer>
#include <QVector>
#include <atomic>

#include "sondrelabstract.h"

class SmartBufferEvent;

// A test engine (tag "sondrel:<id>"). Received blocks go straight into the source
// ring of every channel attached to their receiver; transmit I/Q comes from the
// transmit buffer that the channel of receiver t writes; every 33 ms while open it
// announces a spectrum, which reads as a ramp from -130 to -30. Calls are logged,
// the sample callbacks only counted (the counts appear in the close line).
// VALKOR_TESTDSP_REMOVE_DELAY_MS makes removeChannel() block that long after logging.
class TestSondrel : public SondrelAbstract
{
    Q_OBJECT
public:
    TestSondrel(int id, QObject* parent = nullptr);
    ~TestSondrel() override;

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

    // A ramp from -130 at the first bin to -30 at the last.
    static void ramp(float* data, int length);

private:
    void log(const QString& call, const QString& arguments = QString()) const;
    void onSpectrumTimer();

    struct Attached {
        DspChannelAbstract* channel;
        int receiver;
    };

    QString m_tag;
    std::atomic<bool> m_open{false};
    QTimer m_spectrumTimer;

    mutable QMutex m_rxLock;
    QVector<Real> m_srcRates;
    QVector<Real> m_dstRates;
    QList<Attached> m_channels;

    mutable QMutex m_txLock;
    QVector<SmartBufferEvent*> m_txBuffers;
    Real m_txRate = 48000.0;

    std::atomic<int> m_spectrumSize{16384};
    std::atomic<qint64> m_rxSamples{0};
    std::atomic<qint64> m_rxRefused{0};
    std::atomic<qint64> m_txSamples{0};
    std::atomic<qint64> m_spectraRead{0};
};

#endif // TESTSONDREL_H
