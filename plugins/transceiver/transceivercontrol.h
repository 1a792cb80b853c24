#ifndef TRANSCEIVERCONTROL_H
#define TRANSCEIVERCONTROL_H

#include <array>
#include <mutex>

#include "cwparam.h"
#include "device.h"
#include "modelprofile.h"
#include "transceiverabstract.h"

class QTimer;
class SondrelAbstract;
class Stream;
class Updater;

// Behind one opened transceiver: keeps its whole setting, sends each change as it
// happens and replays the setting when the stream starts and around every switch
// between receive, transmit and tone. Talks to the device through the command link
// (`Device`) and the sample stream (`Stream`); relays the stream's telemetry and
// the progress of a firmware update (`Updater`), which it runs only while not streaming.
//
// Setters store their value first and send it only while the link is open, so a
// value set early reaches the device at the next replay. Every operation holds the
// control's call lock; a nested event loop of a waiting command may run another
// operation in the same thread (a client that stops while its start waits), which
// the start notices and gives up.
//
// A switch-off that got no good answer while the transmitter may be on is sent again
// once a second, without waiting for its answer, until an answer confirms it, the host
// switches that mode on again or the link closes.
class TransceiverControl : public TransceiverAbstract
{
    Q_OBJECT
public:
    using Protocol = ModelProfile::Protocol;
    static constexpr bool revisionB = Protocol::revision == Revision::B;
    static constexpr double defaultFrequency = 1800000.0;
    static constexpr double vhfFrom = 80000000.0; // second revision: other calibration sets from here

    explicit TransceiverControl(SondrelAbstract* dsp, QObject* parent = nullptr);
    ~TransceiverControl() override;

    int open(const QHostAddress& address, quint16 port) override;
    int close() override;
    bool isOpen() override;
    QString getSdrInfo() override;
    int start() override;
    int stop() override;
    bool isStart() override;
    int setPreamp(PreampId id) override;
    PreampId preamp() override;
    int setVhfLna(bool on) override;
    bool vhfLna() const override;
    int setReceivers(uint count) override;
    uint receivers() const override;
    int setRxInput(RxAntId id) override;
    int setTxOutput(TxAntId id) override;
    int setSampleRate(SampleRateId id) override;
    SampleRateId sampleRate() const override;
    int setRxFrequency(uint rx, double hz) override;
    double rxFrequency(uint rx, bool* ok) override;
    int setTxFrequency(uint tx, double hz) override;
    double txFrequency(uint tx, bool* ok) override;
    int setTrxMode(uint tx, bool on) override;
    bool trxMode(uint tx) const override;
    int setRxExtCtrl(uint rx, uchar value) override;
    int rxExtCtrl(uint rx, uchar* out) override;
    int setTxExtCtrl(uint tx, uchar value) override;
    int txExtCtrl(uint tx, uchar* out) override;
    int setPa(uint tx, bool on) override;
    int pa(uint tx, bool* out) override;
    int setRxLpf(bool on) override;
    int rxLpf(bool* out) override;
    int setExternalReference(bool on) override;
    int externalReference(bool* out) override;
    int setDisableAudioOut(bool on) override;
    int disableAudioOut(bool* out) override;
    int setDrive(uint tx, double level) override;
    int drive(uint tx, double* out) override;
    int setMonVolume(uint tx, double volume) override;
    int monVolume(uint tx, double* out) override;
    int setMonEnable(uint tx, bool on) override;
    int monEnable(uint tx, bool* out) override;
    int isNeedFirmwareUpdate(bool* out) const override;
    int firmwareUpdate() override;

    bool trxToneMode(uint tx) const;
    int setTrxToneMode(uint tx, bool on);
    int setKeyer(bool key);
    int setKeyer(bool dash, bool dot);
    int setCwParam(CWPARAM& param);
    // Hands the calibration value of the current preamplifier (and, in the second
    // revision, frequency range and VHF amplifier) to the stream as its level correction.
    void updateCoeff();
    // The correction last handed to the stream, in dB.
    double levelCorrection() const;

    Device* device() const { return m_device; }
    Stream* stream() const { return m_stream; }
    Updater* updater() const { return m_updater; }

signals:
    void sPower(double value);
    void sSwr(double value);
    void sTemperature(double value);
    void sUpit(double value);
    // The stream ended by itself (its socket failed or the device fell silent).
    void forceStop();

private:
    using Lock = std::lock_guard<std::recursive_mutex>;
    using Calibration = Device::Calibration;

    // The switch-off of one mode (transmit or tone), sent again while the host wants
    // that mode off and the device may not have heard it.
    struct OffRepeat {
        const char* name;
        quint16 code;
        std::array<bool, 2>& mode;
        std::array<bool, 2>& unconfirmed;
        std::array<bool, 2> wanted {}; // per transmitter
        Device::Item sent;             // the copy on its way, its outcome not yet taken in
        bool warned = false;           // the warning of this episode is written
    };

    int startA(quint64 startId, quint64 stops);
    int startB(quint64 startId, quint64 stops);
    int startStreaming(quint64 startId, quint64 stops);
    bool startInterrupted(quint64 startId, quint64 stops) const;
    int abandonStart(quint64 startId);
    int restart();
    void sendExtCtrl();
    void sendReceiveSettings();
    int setAntenna(quint32& antenna, quint32 id);
    // A transmitter's on/off setting: kept, and sent on only when it changes.
    int setTxSwitch(std::array<bool, 2>& state, uint tx, bool on, Status (Device::*send)(bool, bool));
    bool transmitPathBusy(uint tx, bool tone) const;
    static void settleFailedSwitch(bool& mode, bool& unconfirmed, bool on, bool was, int status);
    void armOffRepeat(OffRepeat& off, uint tx);
    void dropOffRepeat(OffRepeat& off, uint tx, bool on);
    void endOffRepeats();
    void repeatSwitchOffs();
    void collectSwitchOffs();
    void collectSwitchOff(OffRepeat& off);
    static bool isRepeating(const OffRepeat& off) { return off.wanted[0] || off.wanted[1]; }
    void runTimer(QTimer* timer, bool on);
    template <typename T>
    static int readTx(const std::array<T, 2>& values, uint tx, T* out);
    static bool equal(double a, double b);
    static int negativeOrZero(int status) { return status < 0 ? status : 0; }

    mutable std::recursive_mutex m_callLock;
    SondrelAbstract* m_dsp;
    Device* m_device;
    Stream* m_stream;
    Updater* m_updater;
    QHostAddress m_address;
    quint16 m_port = ModelProfile::controlPort;
    uint m_receivers = 1;
    SampleRateId m_sampleRate = 0;
    bool m_externalReference = false;
    bool m_rxLpf = false;
    bool m_vhfLna = false;
    PreampId m_preamp = 2;
    RxAntId m_rxInput = 1;
    TxAntId m_txOutput = 1;
    std::array<bool, 2> m_pa {};
    std::array<bool, 2> m_trxMode {};
    std::array<bool, 2> m_toneMode {};
    // A switch-on (or a switch-off of a transmitting transmitter) that got no good
    // answer: the mode above is held as possibly on until a switch is confirmed.
    std::array<bool, 2> m_trxUnconfirmed {};
    std::array<bool, 2> m_toneUnconfirmed {};
    std::array<bool, 2> m_monEnable {};
    std::array<double, 2> m_rxFrequency {defaultFrequency, defaultFrequency};
    std::array<double, 2> m_txFrequency {defaultFrequency, defaultFrequency};
    std::array<double, 2> m_drive {};
    std::array<double, 2> m_monVolume {0.5, 0.5};
    uchar m_rxExtCtrl = 0;
    uchar m_txExtCtrl = 0;
    CWPARAM m_cwParam;
    Calibration m_calibration;
    double m_levelCorrection = 0.0;
    // Starts begun and stops done: a start that finds either changed after one of its
    // waits was overtaken by a stop (or a newer start) and gives up.
    quint64 m_starts = 0;
    quint64 m_stops = 0;
    OffRepeat m_trxOff {"transmit", Protocol::setTrxMode, m_trxMode, m_trxUnconfirmed};
    OffRepeat m_toneOff {"tone", Protocol::setToneMode, m_toneMode, m_toneUnconfirmed};
    QTimer* m_offRepeatTimer; // once a second while a switch-off is repeated
    QTimer* m_offCheckTimer;  // takes in a repeat's outcome once the link is done with it
};

#endif // TRANSCEIVERCONTROL_H
