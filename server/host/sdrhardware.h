#ifndef SDRHARDWARE_H
#define SDRHARDWARE_H

#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "drivergate.h"
#include "sdrhardwareabstract.h"

class Client;
class ClientGuard;
class CwKeyRemote;
class DspChannelAbstract;
class SdrDriverAbstract;
class SettingsQueue;
class SondrelAbstract;

// The binding of one registered device: its driver (owned), its DSP engine (released
// with the binding) and the one client it admits. Attaching a client starts the driver
// at the client's rate and adds the client's DSP channel to the engine; the client's
// tuning, setting, transmit and CW commands become driver and engine calls; spectra
// and telemetry go back to the client.
//
// Lives in the main thread. Attach, detach and a rate change run in the client's
// worker thread and hold the driver gate across the driver's stop and start; the main
// thread never waits for the gate: settings that arrive meanwhile wait (only the
// latest value of each, but every transmit request in its own turn) and are applied
// when the worker lets go, and so is a stop.
// The client is reached from the main thread only through its guard, so it cannot be
// deleted under a call. Transmitting fails safe: a transmitter is switched off when
// its client goes or the binding stops.
class SdrHardware : public SdrHardwareAbstract
{
    Q_OBJECT
public:
    static constexpr int SpectrumSize = 16384;
    // Switch-on requests of one client that may wait for the driver at once.
    static constexpr int MaxTransmitRequests = 16;

    SdrHardware(SdrDriverAbstract* driver, SondrelAbstract* engine, QString serial, int receivers,
        SdrHardwareAbstract::AccessType accessType, QObject* parent = nullptr);
    ~SdrHardware() override;

    bool addChannel(int value, ClientAbstract* client) override;
    bool removeChannel(ClientAbstract* client) override;
    QString serial() const override;
    void setStop() override;
    QString model() const override;
    QString address() const override;
    quint16 port() const override;
    quint32 ipMaster() const override;
    bool isHasMaster() const override;
    AccessType accessType() const override;
    quint8 clientCount() const override;
    bool isTransceiver() const override;
    QVector<float> sampleRates() const override;
    QVector<int> preampList() const override;

    bool isReady() const { return m_ready.load(); }
    bool isTransmitting() const;
    // The frequencies the driver reported when the binding was made, per receiver.
    QVector<double> initialFrequencies() const { return m_frequencies; }
    // Settings of the attached clients still waiting for the main thread.
    int waitingSettings() const;

private slots:
    void onSpectrumRx(int receiver);
    void onStoped();
    void onTxPower(float value);
    void onTxSwr(float value);
    void onSdrTemp(float value);
    void onSdrSupplyVoltage(float value);
    // The CW keyer's output, main thread.
    void onKey(bool key);
    void onDashDot(bool dash, bool dot);

private:
    enum class TxMode { Off, Tx, Tone };
    // The settings that wait for the main thread, one value each.
    enum Setting { Osc, Preamp, Lpf, Pll, ExtCtrl, Nb, Transmit, TxDrive, Pa, FrontEnd, CwParam, Silent };

    struct Attached {
        Client* client = nullptr; // identity; dereferenced only in the client's own thread
        std::shared_ptr<ClientGuard> guard;
        std::shared_ptr<SettingsQueue> settings;
        QList<QMetaObject::Connection> links;
    };
    using Guard = std::shared_ptr<ClientGuard>;

    // Handlers of the attached client's settings, main thread, driver gate held.
    void onOSC(int receiver, double freq);
    void onPreamp(float value);
    void onLpf(bool value);
    void onPll(bool value);
    void onExtCtrl(quint8 rx, quint8 tx);
    void onNb(int rx, bool state);
    void onTx(const Guard& client, bool state, bool tone, double freq);
    void onTxDrive(int rx, float value);
    void onPa(bool enable);
    void onFrontEnd(int value);
    void onCwParam(const QStringList& list);
    // A client that fell silent: its transmitter (settings queue, gate held) and its key
    // (a queued call behind its keying) are let go on two paths; the second to finish
    // writes the one log line when either let go of something.
    struct SilentRelease {
        int done = 0;
        bool released = false;
    };
    void onClientSilent(const std::shared_ptr<SilentRelease>& release);
    void releaseSilentKeying(const std::shared_ptr<SilentRelease>& release);
    void finishSilentRelease(SilentRelease& release);

    // Worker thread.
    QList<QMetaObject::Connection> connectClient(Client* client, const std::shared_ptr<SettingsQueue>& settings);
    void onSampleRate(Client* client, const std::shared_ptr<SettingsQueue>& settings, int index);
    void restartAt(Client* client, int index);
    void takeBack(Attached& entry);

    // Main thread.
    void wakeMainThread();
    void onDriverFree();
    void applySettings();
    void finishStop();
    void release(Attached& entry, bool closeClient);
    void closeQueues();

    bool isAttached(const QObject* client) const;
    QList<Guard> guardsOf(int receiver) const;
    void sendToReceiver(int receiver, const QString& message);
    void sendToAll(const QString& message);
    // A setting for the driver: {"<model>": {key: value, ...}}.
    void sendParam(const QJsonObject& inner);
    int rateIndex(int value) const;
    void restartDriver(int rateIndex);
    void switchTxOff();
    // Keying for the driver: tried now, or done when the gate's holder is through.
    void tryKeying();
    // Gate held: what the keyer wants and the driver has not been told yet.
    void applyKeying();
    // Gate held: key and paddles open at once, whatever the keyer still replays.
    void keyUp();
    // Gate held: transmitter off, key and paddles open, the keyer's backlog dropped.
    void letGo();
    void goIdle();
    int transmittingReceiver() const;

    QVector<QList<Attached>> m_clients;
    SdrDriverAbstract* m_driver;
    // Owned by the DSP plug-in until the binding goes; gone already if the plug-in went first.
    QPointer<SondrelAbstract> m_engine;
    QString m_serial;
    SdrHardwareAbstract::AccessType m_accessType;
    std::vector<std::vector<float>> m_spectra;
    std::atomic<int> m_clientCount{0};
    int m_receivers;
    mutable QMutex m_clientsLock;
    DriverGate m_gate;
    // A rate change that came in through a nested event loop of the gate's holder. Any
    // index the client sends counts, a negative one too: it restarts at the first rate.
    std::optional<int> m_pendingRate;

    mutable QMutex m_txLock;
    TxMode m_txMode = TxMode::Off;
    quint8 m_txReceiver = 0;
    double m_txFreq = 0.0;

    CwKeyRemote* m_keyer;
    // What the keyer last played (written in the main thread, or by the gate's holder
    // for a key-up) and what the driver was last told (the gate's holder only).
    std::atomic<bool> m_keyWanted{false};
    std::atomic<bool> m_dashWanted{false};
    std::atomic<bool> m_dotWanted{false};
    bool m_keySent = false;
    bool m_dashSent = false;
    bool m_dotSent = false;
    QVector<double> m_frequencies;
    bool m_opened = false;
    bool m_stopReported = false;
    std::atomic<bool> m_ready{false};
    // Work the main thread could not do while a worker held the gate.
    std::atomic<bool> m_stopPending{false};
    std::atomic<bool> m_idlePending{false};
    bool m_releaseClients = false;
    std::atomic<bool> m_wakePosted{false};
    std::atomic<int> m_silences{0};
    bool m_applying = false; // main thread only
    // A wake-up came in through a nested event loop of the main thread's own driver call
    // and left its work to the call's holder (main thread only).
    bool m_turnDeferred = false;
};

#endif // SDRHARDWARE_H
