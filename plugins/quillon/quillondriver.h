#ifndef QUILLONDRIVER_H
#define QUILLONDRIVER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <string>

#include "ftdiport.h"
#include "quilloncommandframe.h"
#include "ringbufferevent.h"
#include "valuetimeout.h"

class AutoPreamp;
class QuillonParser;
class SondrelAbstract;

// One Quillon receiver behind its FTDI bridge (synchronous FIFO mode): finds and
// opens the bridge, programs the receiver with command frames, and while started
// runs the USB reader (this thread's run) that handles the events of the transfers
// kept queued at the bridge (`FtdiStream`), whose callbacks move the sample bytes into
// a 2 MiB ring for the parser thread. Preamplifier settings reach the receiver at most
// once per 100 ms, as attenuator and ADC-gain frames.
//
// The bridge's mode is set at open and its buffers are purged at a start, before the
// start word; the stream changes neither, so no command frame can fall between a mode
// change or purge and the stream.
//
// Locks: `m_lifeLock` orders open, close, start and stop; `m_eepromLock` keeps one
// EEPROM transfer at a time (and the port open meanwhile); `m_commandLock` guards the
// control-word state and the port while one group of frames goes out, so groups from
// different threads never interleave. A frame never waits for an EEPROM transfer.
// Only the EEPROM lock is held across bus traffic of more than a few frames. Order:
// life before EEPROM before command before the parser's own lock.
class QuillonDriver : public QThread
{
    Q_OBJECT
public:
    enum SampleRate {
        Rate48k = 0, Rate96k, Rate192k, Rate384k, Rate768k, Rate1536k, Rate1920k, Rate2560k, Rate3072k
    };
    enum SpiMode { SpiOff = 0, SpiOn = 1 };

    // The calibration record as stored at the start of the EEPROM user area:
    // four little-endian doubles and the CRC-32 of those 32 bytes.
    struct Calibrations {
        double userPreampCoeff = 0.0;
        double userFreqCoeff = 1.0;
        double adminPreampCoeff = 0.0;
        double adminFreqCoeff = 1.0;
        quint32 crc = 0;

        static constexpr int StoredSize = 36;
        QByteArray toBytes() const;
        static Calibrations fromBytes(const char* bytes);
        quint32 computeCrc() const;
    };

    static constexpr unsigned int RingSize = 1u << 21;
    static constexpr int NoDataMs = 3000;
    static constexpr double BypassAboveHz = 55000000.0;
    static const quint16 AdcInitWords[9];

    // Listing; serials are reduced to letters and digits and upper-cased.
    static QList<QString> discover();
    static int deviceCount();
    static bool avalible();
    static std::string readSerial(int index);
    static std::string readProduct(int index);
    static QString serialNumber();
    static int indexOfSerial(const QString& serial);
    // Whether a bridge with these strings is a Quillon receiver.
    static bool qualifies(const std::string& serial, const std::string& description);
    static std::string cleanSerial(const std::string& serial);
    // Bytes of one USB read at a rate id.
    static int inTransferSize(int rateId);
    // Bytes of each transfer the reader keeps queued at a rate id: the in-transfer size,
    // or more where that holds less than a few milliseconds of the stream.
    static int streamTransferSize(int rateId);
    // Transfers kept queued at the bridge while started.
    static constexpr int StreamTransfers = 16;

    // `dsp` must not be null; it is not owned.
    QuillonDriver(SondrelAbstract* dsp, const QString& serial, QObject* parent = nullptr);
    ~QuillonDriver() override;

    bool open();
    bool isOpen() const { return m_open.load(); }
    void close();
    bool setStart();
    void setStop();
    bool isStarted() const { return m_started.load(); }

    void setSampleRate(SampleRate id);
    void setFreq(double hz);
    void setBypass(bool enable);
    void setAdcRst(bool state);
    void setAdcReset(bool state);
    void setSpiMode(SpiMode mode);
    void setAtt(int halfDb);
    void setAdcReg(quint16 word);
    void setAdcGain(int halfDb);
    void adcInit();
    void setPreamp(float dB);
    // The preamplifier code (0.5 dB steps, -63 to 12) of a setting in dB.
    static qint8 preampCode(float dB);

    void write(const QByteArray& frame);
    bool write(Calibrations& record);
    bool read(Calibrations& record);

    int lastStatus() const { return m_status.load(); }
    bool is16bitMode() const { return m_sixteenBit.load(); }
    int inTransferSize() const { return m_inTransfer.load(); }
    double streamFactor() const { return m_scale.load(); }
    QuillonParser* parser() const { return m_parser; }
    AutoPreamp* autoPreamp() const { return m_autoPreamp; }
    ValueTimeout* valueTimeout() { return &m_valueTimeout; }

public slots:
    void setPreampCoeff(double dB);

signals:
    void deltaAtt(int dB);
    void stopChanged();
    void stoped();

protected:
    void run() override;

private slots:
    void onPreamp(qint8 code);

private:
    int status(int value);
    void writeLocked(QuillonCommandCode code, quint32 argument);
    void controlLocked();
    void adcRegLocked(quint16 word);
    void attLocked(int halfDb);
    void adcGainLocked(int halfDb);
    void applyPreampLocked(qint8 code);
    void onStreamData(const char* data, int length);
    void readAll(const char* data, int received);
    void reportSilence();
    void reportStopped();
    // Opens the bridge for one EEPROM transfer when it is closed; true when it did.
    bool openForTransfer(bool& opened);
    bool userArea(QByteArray& area);

    std::atomic<bool> m_open{false};
    std::atomic<bool> m_started{false};
    std::atomic<int> m_status{0};
    FtdiPort m_port;
    QMutex m_lifeLock;
    QMutex m_eepromLock;
    QMutex m_commandLock;

    QuillonCommandFrame::Control m_control;
    std::atomic<bool> m_sixteenBit{false};
    std::atomic<int> m_inTransfer{0};
    std::atomic<double> m_scale{1.0};
    int m_adcGain = 0;
    std::atomic<int> m_preampCode{0};
    std::atomic<bool> m_hasPreamp{false};
    std::atomic<bool> m_silenceReported{false};
    // The watchdog: when the stream last brought data, on `m_clock`.
    QElapsedTimer m_clock;
    std::atomic<qint64> m_lastDataMs{0};

    SondrelAbstract* const m_dsp;
    RingBufferEvent<char> m_ring;
    // After the ring, whose writer its callbacks are.
    FtdiStream m_stream;
    AutoPreamp* m_autoPreamp;
    QuillonParser* m_parser;
    ValueTimeout m_valueTimeout;
    const QString m_serial;
};

#endif // QUILLONDRIVER_H
