#ifndef SDRHARDWARE_H
#define SDRHARDWARE_H

#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <mutex>
#include <vector>

#include "sdrhardwareabstract.h"

class Client;
class CwKeyRemote;
class SdrDriverAbstract;
class SondrelAbstract;

// The binding of one registered device: its driver (owned), its DSP engine (released
// with the binding) and the one client it admits. Attaching a client starts the driver
// at the client's rate and adds the client's DSP channel to the engine; the client's
// tuning, setting, transmit and CW commands become driver and engine calls; spectra
// and telemetry go back to the client.
//
// Lives in the main thread; attach and detach come from the client's worker thread.
// All driver calls are serialised by the attach lock. Transmitting fails safe: a
// transmitter is switched off when its client goes or the binding stops.
class SdrHardware : public SdrHardwareAbstract
{
    Q_OBJECT
public:
    static constexpr int SpectrumSize = 16384;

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

private slots:
    void onSpectrumRx(int receiver);
    void onStoped();
    void onTxPower(float value);
    void onTxSwr(float value);
    void onSdrTemp(float value);
    void onSdrSupplyVoltage(float value);

private:
    enum class TxMode { Off, Tx, Tone };

    struct Attached {
        Client* client = nullptr;
        QList<QMetaObject::Connection> links;
    };

    // Handlers of the attached client's commands; `client` is the one that sent it.
    void onSampleRate(Client* client, int index);
    void onOSC(Client* client, int receiver, double freq);
    void onPreamp(Client* client, float value);
    void onLpf(Client* client, bool value);
    void onPll(Client* client, bool value);
    void onExtCtrl(Client* client, quint8 rx, quint8 tx);
    void onNb(Client* client, bool state);
    void onTx(Client* client, bool state, bool tone, double freq);
    void onTxDrive(Client* client, float value);
    void onPa(Client* client, bool enable);
    void onFrontEnd(Client* client, int value);
    void onCwParam(Client* client, const QStringList& list);

    QList<QMetaObject::Connection> connectClient(Client* client);
    bool isAttached(const QObject* client) const;
    QList<Client*> clientsOf(int receiver) const;
    QList<Client*> allClients() const;
    void sendToReceiver(int receiver, const QString& message);
    void sendToAll(const QString& message);
    // A setting for the driver: {"<model>": {key: value, ...}}.
    void sendParam(Client* client, const QJsonObject& inner);
    int rateIndex(int value) const;
    void restartDriver(int rateIndex);
    void switchTxOff();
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
    std::recursive_mutex m_attachLock;
    mutable QMutex m_clientsLock;

    mutable QMutex m_txLock;
    TxMode m_txMode = TxMode::Off;
    quint8 m_txReceiver = 0;
    double m_txFreq = 0.0;

    CwKeyRemote* m_keyer;
    QVector<double> m_frequencies;
    bool m_opened = false;
    bool m_stopReported = false;
    std::atomic<bool> m_ready{false};
};

#endif // SDRHARDWARE_H
