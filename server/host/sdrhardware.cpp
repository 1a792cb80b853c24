#include "sdrhardware.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonObject>
#include <QtMath>
#include <limits>

#include "client.h"
#include "cmdparser.h"
#include "cwkeyremote.h"
#include "dspchannelabstract.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"
#include "sondrelabstract.h"

using AttachLocker = std::lock_guard<std::recursive_mutex>;

SdrHardware::SdrHardware(SdrDriverAbstract* driver, SondrelAbstract* engine, QString serial, int receivers,
    SdrHardwareAbstract::AccessType accessType, QObject* parent)
    : SdrHardwareAbstract(parent),
      m_driver(driver),
      m_engine(engine),
      m_serial(std::move(serial)),
      m_accessType(accessType),
      m_receivers(qMax(1, receivers)),
      m_keyer(new CwKeyRemote)
{
    if (m_driver)
        m_driver->setParent(this);

    if (m_engine) {
        m_engine->setReceivers(receivers);
        m_engine->setSpectrumSize(SpectrumSize);
        if (m_driver)
            m_driver->setDsp(*m_engine);
        connect(m_engine, &SondrelAbstract::spectrumRxChanged, this, &SdrHardware::onSpectrumRx, Qt::DirectConnection);
    }

    m_clients.resize(m_receivers);
    m_spectra.assign(static_cast<size_t>(m_receivers), std::vector<float>(SpectrumSize, -140.0f));

    if (m_accessType == Device && m_driver) {
        // A driver that cannot open its device is never started.
        m_opened = m_driver->open();
        const QJsonObject osc = m_driver->param().value(QStringLiteral("osc")).toObject();
        for (int rx = 0; rx < m_receivers; ++rx)
            m_frequencies.append(osc.value(QString::number(rx)).toDouble());
        connect(m_driver, &SdrDriverAbstract::stoped, this, &SdrHardware::onStoped, Qt::QueuedConnection);
        connect(m_driver, &SdrDriverAbstract::txPowerChanged, this, &SdrHardware::onTxPower);
        connect(m_driver, &SdrDriverAbstract::txSwrChanged, this, &SdrHardware::onTxSwr);
        connect(m_driver, &SdrDriverAbstract::sdrTempChanged, this, &SdrHardware::onSdrTemp);
        connect(m_driver, &SdrDriverAbstract::sdrSupplyVoltage, this, &SdrHardware::onSdrSupplyVoltage);
    }
    if (m_driver) {
        connect(m_keyer, &CwKeyRemote::keyChanged, m_driver, &SdrDriverAbstract::setCwKeyer);
        connect(m_keyer, &CwKeyRemote::dashDotChanged, m_driver, &SdrDriverAbstract::setCwDashDot);
    }
    m_ready.store(true);
}

// No late spectrum may reach the buffers while they go, and the driver must be gone
// before the engine it streams into.
SdrHardware::~SdrHardware()
{
    m_ready.store(false);
    if (m_engine)
        disconnect(m_engine, nullptr, this, nullptr);
    {
        AttachLocker lock(m_attachLock);
        if (m_driver) {
            switchTxOff();
            if (m_driver->isStart())
                m_driver->stop();
            if (m_driver->isOpen())
                m_driver->close();
        }
    }
    delete m_driver;
    m_driver = nullptr;
    if (m_engine) {
        if (m_engine->isOpen())
            m_engine->close();
        delete m_engine.data();
    }
    delete m_keyer;
}

QString SdrHardware::serial() const
{
    return m_serial;
}

QString SdrHardware::model() const
{
    SdrDeviceInfoAbstract* info = m_driver ? m_driver->info() : nullptr;
    return info ? info->model() : QString();
}

QString SdrHardware::address() const
{
    SdrDeviceInfoAbstract* info = m_driver ? m_driver->info() : nullptr;
    return info ? info->address().toString() : QString();
}

quint16 SdrHardware::port() const
{
    SdrDeviceInfoAbstract* info = m_driver ? m_driver->info() : nullptr;
    return info ? info->port() : 0;
}

quint32 SdrHardware::ipMaster() const
{
    return 0;
}

bool SdrHardware::isHasMaster() const
{
    return false;
}

SdrHardwareAbstract::AccessType SdrHardware::accessType() const
{
    return m_accessType;
}

quint8 SdrHardware::clientCount() const
{
    return static_cast<quint8>(m_clientCount.load());
}

bool SdrHardware::isTransceiver() const
{
    SdrDeviceInfoAbstract* info = m_driver ? m_driver->info() : nullptr;
    return info && info->type() == SdrDeviceInfoAbstract::Transceiver;
}

QVector<float> SdrHardware::sampleRates() const
{
    SdrDeviceInfoAbstract* info = m_driver ? m_driver->info() : nullptr;
    return info ? info->sampleRates() : QVector<float>();
}

QVector<int> SdrHardware::preampList() const
{
    SdrDeviceInfoAbstract* info = m_driver ? m_driver->info() : nullptr;
    return info ? info->preampList() : QVector<int>();
}

bool SdrHardware::isTransmitting() const
{
    QMutexLocker lock(&m_txLock);
    return m_txMode != TxMode::Off;
}

// Drivers treat an index outside their rate list each in their own way; none is
// handed one.
int SdrHardware::rateIndex(int value) const
{
    const int count = sampleRates().size();
    return value >= 0 && value < count ? value : 0;
}

bool SdrHardware::isAttached(const QObject* client) const
{
    QMutexLocker lock(&m_clientsLock);
    for (const QList<Attached>& list : m_clients) {
        for (const Attached& entry : list) {
            if (entry.client == client)
                return true;
        }
    }
    return false;
}

QList<Client*> SdrHardware::clientsOf(int receiver) const
{
    QList<Client*> clients;
    if (receiver < 0 || receiver >= m_clients.size())
        return clients;
    for (const Attached& entry : m_clients.at(receiver))
        clients.append(entry.client);
    return clients;
}

QList<Client*> SdrHardware::allClients() const
{
    QList<Client*> clients;
    for (int rx = 0; rx < m_clients.size(); ++rx)
        clients += clientsOf(rx);
    return clients;
}

// Attach, in the client's worker thread. The driver's stop and start run nested event
// loops there, in which the same client may be detached again: the channel is added
// to the engine only if the client is still attached afterwards.
bool SdrHardware::addChannel(int value, ClientAbstract* clientAbstract)
{
    auto client = qobject_cast<Client*>(clientAbstract);
    if (!client)
        return false;
    AttachLocker lock(m_attachLock);
    if (!m_ready.load() || !m_opened || !m_engine || m_clientCount.load() != 0)
        return false;

    client->setRx(0);
    {
        QMutexLocker clients(&m_clientsLock);
        m_clients[0].append(Attached{client, {}});
        m_clientCount.store(1);
    }
    const QList<QMetaObject::Connection> links = connectClient(client);
    {
        QMutexLocker clients(&m_clientsLock);
        for (Attached& entry : m_clients[0]) {
            if (entry.client == client)
                entry.links = links;
        }
    }

    m_driver->stop();
    m_engine->setReceivers(1);
    m_engine->setTransmitters(1);
    m_engine->setSpectrumSize(SpectrumSize);
    m_driver->start(rateIndex(value), 1);
    if (!m_driver->isStart())
        qWarning() << Q_FUNC_INFO << __LINE__ << "Driver did not start. Serial:" << m_serial;

    if (!isAttached(client) || !m_engine) {
        if (m_clientCount.load() == 0)
            m_driver->stop();
        return false;
    }
    m_engine->addChannel(client->channel(), 0);
    return true;
}

QList<QMetaObject::Connection> SdrHardware::connectClient(Client* client)
{
    QList<QMetaObject::Connection> links;
    links << connect(client, &Client::oscChanged, this,
                 [this, client](int receiver, double value) { onOSC(client, receiver, value); })
          << connect(client, &Client::preampChanged, this, [this, client](float value) { onPreamp(client, value); })
          << connect(client, &Client::lpfChanged, this, [this, client](bool value) { onLpf(client, value); })
          << connect(client, &Client::pllChanged, this, [this, client](bool value) { onPll(client, value); })
          << connect(client, &Client::extCtrlChanged, this,
                 [this, client](uchar rx, uchar tx) { onExtCtrl(client, rx, tx); })
          << connect(client, &Client::sampleRateChanged, this,
                 [this, client](int index) { onSampleRate(client, index); })
          << connect(client, &Client::nbChanged, this, [this, client](bool state) { onNb(client, state); })
          << connect(client, &Client::txChanged, this,
                 [this, client](bool state, double freq) { onTx(client, state, false, freq); })
          << connect(client, &Client::txToneChanged, this,
                 [this, client](bool state, double freq) { onTx(client, state, true, freq); })
          << connect(client, &Client::txDriveChanged, this, [this, client](float value) { onTxDrive(client, value); })
          << connect(client, &Client::paChanged, this, [this, client](bool value) { onPa(client, value); })
          << connect(client, &Client::frontEndChanged, this, [this, client](int value) { onFrontEnd(client, value); });
    if (CmdParser* parser = client->parser()) {
        links << connect(parser, &CmdParser::cwKeyerMessage, m_keyer, &CwKeyRemote::onMessage)
              << connect(parser, &CmdParser::cwParamChanged, this,
                     [this, client](const QStringList& list) { onCwParam(client, list); });
    }
    return links;
}

bool SdrHardware::removeChannel(ClientAbstract* clientAbstract)
{
    if (!clientAbstract)
        return false;
    AttachLocker lock(m_attachLock);
    Attached entry;
    bool found = false;
    {
        QMutexLocker clients(&m_clientsLock);
        for (QList<Attached>& list : m_clients) {
            for (int i = 0; i < list.size() && !found; ++i) {
                if (list.at(i).client == clientAbstract) {
                    entry = list.takeAt(i);
                    found = true;
                }
            }
        }
        if (found)
            m_clientCount.store(qMax(0, m_clientCount.load() - 1));
    }
    if (!found)
        return false;

    if (m_engine)
        m_engine->removeChannel(entry.client->channel());
    for (const QMetaObject::Connection& link : qAsConst(entry.links))
        disconnect(link);
    // The transmitter and the key do not stay on for a client that is gone.
    switchTxOff();
    m_keyer->release();
    if (m_opened)
        m_driver->stop();
    return true;
}

void SdrHardware::switchTxOff()
{
    TxMode mode;
    quint8 receiver;
    double freq;
    {
        QMutexLocker lock(&m_txLock);
        mode = m_txMode;
        receiver = m_txReceiver;
        freq = m_txFreq;
        m_txMode = TxMode::Off;
    }
    if (mode == TxMode::Off || !m_driver)
        return;
    if (mode == TxMode::Tone)
        m_driver->setTxTone(receiver, false, freq);
    else
        m_driver->setTx(receiver, false, freq);
}

void SdrHardware::restartDriver(int index)
{
    m_driver->stop();
    m_engine->setReceivers(qMax(1, m_clientCount.load()));
    m_engine->setSpectrumSize(SpectrumSize);
    m_driver->start(rateIndex(index), qMax(1, m_clientCount.load()));
    if (!m_driver->isStart())
        qWarning() << Q_FUNC_INFO << __LINE__ << "Driver did not start. Serial:" << m_serial;
}

void SdrHardware::onSampleRate(Client* client, int index)
{
    AttachLocker lock(m_attachLock);
    if (!m_ready.load() || !m_opened || !m_engine || !isAttached(client))
        return;
    restartDriver(index);
    // An attached channel does not learn a new rate from the engine by itself.
    QMutexLocker clients(&m_clientsLock);
    for (int rx = 0; rx < m_clients.size(); ++rx) {
        const Real rate = m_engine->srcSampleRate(rx);
        for (const Attached& entry : qAsConst(m_clients[rx])) {
            if (DspChannelAbstract* channel = entry.client->channel())
                channel->setSrcSampleRate(rate);
        }
    }
}

void SdrHardware::onSpectrumRx(int receiver)
{
    if (!m_ready.load() || !m_engine)
        return;
    if (receiver < 0 || receiver >= m_clients.size()) {
        qWarning() << Q_FUNC_INFO << "Error value receiver. Value:" << receiver << "Size:" << m_clients.size();
        return;
    }
    // Under the list lock: a worker thread may be detaching the client right now.
    QMutexLocker clients(&m_clientsLock);
    const QList<Attached>& list = m_clients.at(receiver);
    if (list.isEmpty())
        return;
    float* buffer = m_spectra[static_cast<size_t>(receiver)].data();
    m_engine->readSpectrumRx(receiver, buffer, SpectrumSize);
    for (const Attached& entry : list)
        entry.client->setSpectrumRx(buffer, SpectrumSize);
}

void SdrHardware::setStop()
{
    if (!m_ready.exchange(false))
        return;
    AttachLocker lock(m_attachLock);
    switchTxOff();
    m_keyer->release();
    if (m_engine && m_engine->isOpen())
        m_engine->close();
    if (m_driver) {
        if (m_driver->isStart())
            m_driver->stop();
        if (m_driver->isOpen())
            m_driver->close();
    }
}

// The device stopped delivering by itself: its clients are closed and the registry
// drops the binding.
void SdrHardware::onStoped()
{
    // Reports already queued when the first one came find nobody.
    if (m_stopReported)
        return;
    m_stopReported = true;
    if (m_driver)
        disconnect(m_driver, &SdrDriverAbstract::stoped, this, &SdrHardware::onStoped);
    setStop();
    for (int rx = 0; rx < m_clients.size(); ++rx) {
        for (;;) {
            Attached entry;
            {
                QMutexLocker clients(&m_clientsLock);
                if (m_clients[rx].isEmpty())
                    break;
                entry = m_clients[rx].takeLast();
                m_clientCount.store(qMax(0, m_clientCount.load() - 1));
            }
            for (const QMetaObject::Connection& link : qAsConst(entry.links))
                disconnect(link);
            // The channel leaves the engine before its client can go away.
            if (m_engine)
                m_engine->removeChannel(entry.client->channel());
            entry.client->close();
        }
    }
    emit disconnected();
}

void SdrHardware::sendParam(Client* client, const QJsonObject& inner)
{
    AttachLocker lock(m_attachLock);
    if (!m_ready.load() || !m_driver || !isAttached(client))
        return;
    m_driver->setParam(QJsonObject{{model(), inner}});
}

void SdrHardware::onOSC(Client* client, int receiver, double freq)
{
    if (receiver < 0 || receiver >= m_receivers) {
        qWarning() << "void SdrHardware::onOSC(int, double)" << "Error value receiver:" << receiver << "Max Rx:"
                   << m_receivers;
        return;
    }
    if (!qIsFinite(freq)) {
        qWarning() << Q_FUNC_INFO << "Frequency is not a finite number:" << freq;
        return;
    }
    sendParam(client, QJsonObject{{QStringLiteral("osc"), QJsonObject{{QString::number(receiver), freq}}}});
}

void SdrHardware::onPreamp(Client* client, float value)
{
    // Truncated toward zero; only values that fit an int are an index at all.
    if (!qIsFinite(value) || value <= -2147483648.0f || value >= 2147483648.0f) {
        qWarning() << Q_FUNC_INFO << "Preamplifier value out of range:" << value;
        return;
    }
    sendParam(client, QJsonObject{{QStringLiteral("preamp"), static_cast<int>(value)}});
}

void SdrHardware::onLpf(Client* client, bool value)
{
    sendParam(client, QJsonObject{{QStringLiteral("lpf"), value}});
}

void SdrHardware::onPll(Client* client, bool value)
{
    sendParam(client, QJsonObject{{QStringLiteral("pll"), value}});
}

void SdrHardware::onPa(Client* client, bool enable)
{
    sendParam(client, QJsonObject{{QStringLiteral("pa_key"), enable}});
}

void SdrHardware::onFrontEnd(Client* client, int value)
{
    sendParam(client, QJsonObject{{QStringLiteral("front_end"), value}});
}

void SdrHardware::onExtCtrl(Client* client, quint8 rx, quint8 tx)
{
    sendParam(client, QJsonObject{{QStringLiteral("extCtrl_rx"), rx}, {QStringLiteral("extCtrl_tx"), tx}});
}

void SdrHardware::onNb(Client* client, bool state)
{
    AttachLocker lock(m_attachLock);
    if (!m_ready.load() || !m_engine || !isAttached(client))
        return;
    m_engine->setNoiseBlancer(state, client->Rx());
}

void SdrHardware::onTxDrive(Client* client, float value)
{
    if (!qIsFinite(value)) {
        qWarning() << Q_FUNC_INFO << "Drive level is not a finite number:" << value;
        return;
    }
    AttachLocker lock(m_attachLock);
    if (!m_ready.load() || !m_driver || !isAttached(client))
        return;
    m_driver->setDrive(static_cast<quint8>(client->Rx()), value);
}

void SdrHardware::onCwParam(Client* client, const QStringList& list)
{
    if (list.size() != 9)
        return;
    // Compared as unsigned: a negative number lies above every upper bound.
    const auto number = [&list](int i) { return static_cast<quint32>(list.at(i).toInt(nullptr, 10)); };
    SdrDriverAbstract::CwParam param;
    param.enable = number(0) != 0;
    param.breakIn = number(1) != 0;
    param.breakInTimeout = number(2);
    param.iambic = number(3) != 0;
    param.reversePaddle = number(4) != 0;
    param.wpm = number(5) == 0 ? 1 : qMin<quint32>(number(5), 60);
    param.pitch = qBound<quint32>(100, number(6), 1500);
    param.front = number(7) == 0 ? 1 : qMin<quint32>(number(7), 20);
    param.width = qBound<quint32>(10, number(8), 90);

    AttachLocker lock(m_attachLock);
    if (!m_ready.load() || !m_driver || !isAttached(client))
        return;
    m_driver->setCwParam(param);
    if (m_engine)
        m_engine->setCwPitch(static_cast<Real>(param.pitch));
}

void SdrHardware::onTx(Client* client, bool state, bool tone, double freq)
{
    if (!qIsFinite(freq)) {
        qWarning() << Q_FUNC_INFO << "Frequency is not a finite number:" << freq;
        return;
    }
    AttachLocker lock(m_attachLock);
    // A request still on its way when its client left does not key the transmitter.
    if (!m_ready.load() || !m_driver || !isAttached(client))
        return;
    TxMode mode;
    quint8 receiver;
    {
        QMutexLocker tx(&m_txLock);
        if (state == (m_txMode != TxMode::Off)) {
            tx.unlock();
            client->writeMessage(QStringLiteral("tx_error;"));
            return;
        }
        if (state) {
            m_txMode = tone ? TxMode::Tone : TxMode::Tx;
            m_txReceiver = static_cast<quint8>(qMax(0, client->Rx()));
            m_txFreq = freq;
            mode = m_txMode;
        } else {
            // Off switches off whichever mode is on, whatever command asked.
            mode = m_txMode;
            m_txMode = TxMode::Off;
        }
        receiver = m_txReceiver;
    }
    if (mode == TxMode::Tone)
        m_driver->setTxTone(receiver, state, freq);
    else
        m_driver->setTx(receiver, state, freq);
}

void SdrHardware::sendToReceiver(int receiver, const QString& message)
{
    QMutexLocker clients(&m_clientsLock);
    for (Client* client : clientsOf(receiver))
        client->writeMessage(message);
}

void SdrHardware::sendToAll(const QString& message)
{
    QMutexLocker clients(&m_clientsLock);
    for (Client* client : allClients())
        client->writeMessage(message);
}

// Telemetry texts: keyword, ":", the value with the given decimals, ";".
static QString telemetry(CmdParser::Cmd cmd, float value, int decimals)
{
    return CmdParser::string(cmd) + QLatin1Char(':') + QString::number(static_cast<double>(value), 'f', decimals)
        + QLatin1Char(';');
}

int SdrHardware::transmittingReceiver() const
{
    QMutexLocker tx(&m_txLock);
    return m_txReceiver;
}

void SdrHardware::onTxPower(float value)
{
    sendToReceiver(transmittingReceiver(), telemetry(CmdParser::Cmd::TxPower, value, 2));
}

void SdrHardware::onTxSwr(float value)
{
    sendToReceiver(transmittingReceiver(), telemetry(CmdParser::Cmd::TxSwr, value, 1));
}

void SdrHardware::onSdrTemp(float value)
{
    sendToAll(telemetry(CmdParser::Cmd::SdrTemp, value, 1));
}

void SdrHardware::onSdrSupplyVoltage(float value)
{
    sendToAll(telemetry(CmdParser::Cmd::SdrSupplyVoltage, value, 1));
}
