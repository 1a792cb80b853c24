#include "sdrhardware.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonObject>
#include <QReadLocker>
#include <QtMath>
#include <limits>

#include "client.h"
#include "clientguard.h"
#include "cmdparser.h"
#include "cwkeyremote.h"
#include "dspchannelabstract.h"
#include "registrylock.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"
#include "settingsqueue.h"
#include "sondrelabstract.h"

namespace {

// Runs its function when the scope ends.
template <typename F>
class Finally
{
public:
    explicit Finally(F f) : m_f(std::move(f)) {}
    ~Finally() { m_f(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F m_f;
};

} // namespace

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
    // Keying reaches the driver through the gate, as every other call does.
    connect(m_keyer, &CwKeyRemote::keyChanged, this, &SdrHardware::onKey);
    connect(m_keyer, &CwKeyRemote::dashDotChanged, this, &SdrHardware::onDashDot);
    m_ready.store(true);
}

// No late spectrum may reach the buffers while they go, and the driver must be gone
// before the engine it streams into. No worker thread can be inside the binding when
// it is deleted (the registry deletes it only when it holds the registry lock for
// writing), so the gate is free, or held by this thread further up its stack.
SdrHardware::~SdrHardware()
{
    m_ready.store(false);
    if (m_engine)
        disconnect(m_engine, nullptr, this, nullptr);
    closeQueues();
    const bool held = m_gate.tryLock();
    if (!held)
        qWarning() << Q_FUNC_INFO << __LINE__ << "Driver still in use while the binding goes. Serial:" << m_serial;
    if (m_driver) {
        switchTxOff();
        keyUp();
        if (m_driver->isStart())
            m_driver->stop();
        if (m_driver->isOpen())
            m_driver->close();
    }
    // A client still attached must not keep writing into the engine's buffers.
    QList<Attached> entries;
    {
        QMutexLocker clients(&m_clientsLock);
        for (QList<Attached>& list : m_clients)
            entries += list;
        m_clients.fill({});
        m_clientCount.store(0);
    }
    for (Attached& entry : entries)
        release(entry, false);
    if (held)
        m_gate.unlock();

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

int SdrHardware::waitingSettings() const
{
    QMutexLocker clients(&m_clientsLock);
    int count = 0;
    for (const QList<Attached>& list : m_clients) {
        for (const Attached& entry : list)
            count += entry.settings->size();
    }
    return count;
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

QList<SdrHardware::Guard> SdrHardware::guardsOf(int receiver) const
{
    QList<Guard> guards;
    QMutexLocker lock(&m_clientsLock);
    if (receiver < 0 || receiver >= m_clients.size())
        return guards;
    for (const Attached& entry : m_clients.at(receiver))
        guards.append(entry.guard);
    return guards;
}

void SdrHardware::closeQueues()
{
    QMutexLocker lock(&m_clientsLock);
    for (const QList<Attached>& list : qAsConst(m_clients)) {
        for (const Attached& entry : list)
            entry.settings->close();
    }
}

// Attach, in the client's worker thread. The device is taken at once, so that a second
// client is refused without waiting for the driver. The driver's stop and start run
// nested event loops here, in which the same client may be detached again: the channel
// is added to the engine only if the client is still attached afterwards.
bool SdrHardware::addChannel(int value, ClientAbstract* clientAbstract)
{
    auto client = qobject_cast<Client*>(clientAbstract);
    if (!client)
        return false;
    std::shared_ptr<SettingsQueue> settings;
    {
        QMutexLocker clients(&m_clientsLock);
        if (!m_ready.load() || !m_opened || !m_engine || m_clientCount.load() != 0)
            return false;
        settings = std::make_shared<SettingsQueue>([this] { wakeMainThread(); });
        m_clients[0].append(Attached{client, client->guard(), settings, {}});
        m_clientCount.store(1);
    }
    client->setRx(0);
    const QList<QMetaObject::Connection> links = connectClient(client, settings);
    {
        QMutexLocker clients(&m_clientsLock);
        for (Attached& entry : m_clients[0]) {
            if (entry.client == client)
                entry.links = links;
        }
    }
    // Gives the device back untouched (the worker is being ended, or the binding stops).
    const auto giveBack = [this, client] {
        Attached entry;
        bool found = false;
        {
            QMutexLocker clients(&m_clientsLock);
            for (QList<Attached>& list : m_clients) {
                for (int i = 0; i < list.size() && !found; ++i) {
                    if (list.at(i).client == client) {
                        entry = list.takeAt(i);
                        found = true;
                    }
                }
            }
            if (found)
                m_clientCount.store(qMax(0, m_clientCount.load() - 1));
        }
        if (found)
            takeBack(entry);
    };

    if (!m_gate.lock()) {
        giveBack();
        return false;
    }
    Finally letGo([this] {
        m_gate.unlock();
        wakeMainThread();
    });
    // Only a rate change of this client during its own start counts.
    m_pendingRate.reset();
    m_driver->stop();
    m_engine->setReceivers(1);
    m_engine->setTransmitters(1);
    m_engine->setSpectrumSize(SpectrumSize);
    m_driver->start(rateIndex(value), 1);
    if (!m_driver->isStart())
        qWarning() << Q_FUNC_INFO << __LINE__ << "Driver did not start. Serial:" << m_serial;

    if (!m_ready.load()) {
        giveBack();
        return false;
    }
    if (!isAttached(client) || !m_engine) {
        if (m_clientCount.load() == 0)
            m_driver->stop();
        return false;
    }
    m_engine->addChannel(client->channel(), 0);
    client->setAttached(true);
    const std::optional<int> rate = m_pendingRate;
    m_pendingRate.reset();
    if (rate)
        restartAt(client, *rate);
    return true;
}

// The client's settings reach a queue of the latest values in the client's own thread;
// the main thread applies them. The sample rate is changed in the client's thread.
QList<QMetaObject::Connection> SdrHardware::connectClient(Client* client,
    const std::shared_ptr<SettingsQueue>& settings)
{
    const Guard guard = client->guard();
    const int rx = client->Rx();
    const auto direct = Qt::DirectConnection;
    QList<QMetaObject::Connection> links;
    links << connect(client, &Client::oscChanged, client, [this, settings](int receiver, double value) {
        settings->put(Osc, 0, [this, receiver, value] { onOSC(receiver, value); });
    }, direct);
    links << connect(client, &Client::preampChanged, client, [this, settings](float value) {
        settings->put(Preamp, 0, [this, value] { onPreamp(value); });
    }, direct);
    links << connect(client, &Client::lpfChanged, client, [this, settings](bool value) {
        settings->put(Lpf, 0, [this, value] { onLpf(value); });
    }, direct);
    links << connect(client, &Client::pllChanged, client, [this, settings](bool value) {
        settings->put(Pll, 0, [this, value] { onPll(value); });
    }, direct);
    links << connect(client, &Client::extCtrlChanged, client, [this, settings](uchar rxBits, uchar txBits) {
        settings->put(ExtCtrl, 0, [this, rxBits, txBits] { onExtCtrl(rxBits, txBits); });
    }, direct);
    links << connect(client, &Client::sampleRateChanged, client, [this, settings, client](int index) {
        onSampleRate(client, settings, index);
    }, direct);
    links << connect(client, &Client::nbChanged, client, [this, settings, rx](bool state) {
        settings->put(Nb, 0, [this, rx, state] { onNb(rx, state); });
    }, direct);
    // Every transmit request is applied and answered in its own turn. Only switching on
    // is bounded: a switch-off is never refused. A request that repeats the newest
    // waiting one (off behind off, on behind on) finds the transmitter in the state it
    // asks for, whatever the first one did: it is answered here at once and never
    // reaches the main thread, so a flood of requests costs that thread nothing more.
    const auto transmit = [this, settings, guard, client](bool state, bool tone, double freq) {
        const int tag = state ? 1 : 0;
        const int limit = state ? MaxTransmitRequests : -1;
        const SettingsQueue::Request put = settings->putRequest(Transmit, tag,
            [this, guard, state, tone, freq] { onTx(guard, state, tone, freq); }, limit);
        if (put == SettingsQueue::Request::Repeat || put == SettingsQueue::Request::Full)
            client->refuseRequest();
    };
    links << connect(client, &Client::txChanged, client,
                 [transmit](bool state, double freq) { transmit(state, false, freq); }, direct)
          << connect(client, &Client::txToneChanged, client,
                 [transmit](bool state, double freq) { transmit(state, true, freq); }, direct);
    links << connect(client, &Client::txDriveChanged, client, [this, settings, rx](float value) {
        settings->put(TxDrive, 0, [this, rx, value] { onTxDrive(rx, value); });
    }, direct);
    links << connect(client, &Client::paChanged, client, [this, settings](bool value) {
        settings->put(Pa, 0, [this, value] { onPa(value); });
    }, direct);
    links << connect(client, &Client::frontEndChanged, client, [this, settings](int value) {
        settings->put(FrontEnd, 0, [this, value] { onFrontEnd(value); });
    }, direct);
    if (CmdParser* parser = client->parser()) {
        links << connect(parser, &CmdParser::cwParamChanged, client, [this, settings](const QStringList& list) {
            settings->put(CwParam, 0, [this, list] { onCwParam(list); });
        }, direct);
    }
    // Keying is a sequence, not a setting: every message is replayed in turn. Queued
    // calls of one thread into another arrive in the order they were made: the release
    // of a client that fell silent below comes after the keying it sent before.
    links << connect(client, &Client::cwKeyerChanged, m_keyer, &CwKeyRemote::onMessage, Qt::QueuedConnection);
    // A hung client lets go of the transmitter after the requests it sent before it fell
    // silent (through its settings queue), and of the key after its keying messages (a
    // queued call behind them). One line is written once both are done, if either had
    // something to let go.
    links << connect(client, &Client::silentChanged, client, [this, settings](bool silent) {
        if (!silent)
            return;
        auto release = std::make_shared<SilentRelease>();
        // A tag of its own: each silence is let go on its own, never taken for a repeat.
        settings->putRequest(Silent, m_silences.fetch_add(1), [this, release] { onClientSilent(release); }, -1);
        QMetaObject::invokeMethod(this, [this, settings, release] {
            if (settings->isOpen())
                releaseSilentKeying(release);
        }, Qt::QueuedConnection);
    }, direct);
    return links;
}

// Undoes an attach in the client's own thread: nothing of the client reaches the
// device or the engine's buffers any more.
void SdrHardware::takeBack(Attached& entry)
{
    entry.settings->close();
    for (const QMetaObject::Connection& link : qAsConst(entry.links))
        disconnect(link);
    entry.client->setAttached(false);
    if (DspChannelAbstract* channel = entry.client->channel()) {
        channel->setDstBuffer(nullptr);
        if (m_engine)
            m_engine->removeChannel(channel);
    }
}

// Detach, in the client's worker thread.
bool SdrHardware::removeChannel(ClientAbstract* clientAbstract)
{
    if (!clientAbstract)
        return false;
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
    takeBack(entry);

    // The transmitter and the key do not stay on for a client that is gone. A worker
    // that is being ended and finds the main thread at the driver leaves that to it.
    if (!m_gate.lock()) {
        m_idlePending.store(true);
        wakeMainThread();
        return true;
    }
    goIdle();
    m_gate.unlock();
    wakeMainThread();
    return true;
}

// Gate held.
void SdrHardware::goIdle()
{
    letGo();
    if (m_ready.load() && m_opened && m_driver && m_clientCount.load() == 0)
        m_driver->stop();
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

void SdrHardware::onKey(bool key)
{
    m_keyWanted.store(key);
    tryKeying();
}

void SdrHardware::onDashDot(bool dash, bool dot)
{
    m_dashWanted.store(dash);
    m_dotWanted.store(dot);
    tryKeying();
}

// A transceiver driver holds its own lock across a start that waits seconds for its
// device: keying never waits for it here. Only the latest state counts once the gate
// is free, so a key-up that came meanwhile is still sent. A driver call of this
// thread further up the stack (a transceiver's setTx waits for its device in a nested
// event loop) is not interrupted either: the pass that made it sends the latest state
// once the call has returned.
void SdrHardware::tryKeying()
{
    if (m_gate.isHeldHere() || !m_gate.tryLock())
        return;
    applyKeying();
    m_gate.unlock();
    // A wake-up that came in through the keying call's nested event loop found the gate
    // held here and left its work.
    if (m_turnDeferred) {
        m_turnDeferred = false;
        wakeMainThread();
    }
}

// A stopped binding sends only what opens key or paddles. A call may let newer keying in
// through its nested event loop: what the driver was told is compared again after each.
void SdrHardware::applyKeying()
{
    if (!m_driver)
        return;
    for (;;) {
        const bool ready = m_ready.load();
        const bool key = ready && m_keyWanted.load();
        const bool dash = ready && m_dashWanted.load();
        const bool dot = ready && m_dotWanted.load();
        if (key != m_keySent) {
            m_keySent = key;
            m_driver->setCwKeyer(key);
        } else if (dash != m_dashSent || dot != m_dotSent) {
            m_dashSent = dash;
            m_dotSent = dot;
            m_driver->setCwDashDot(dash, dot);
        } else {
            return;
        }
    }
}

// Gate held: nothing of this binding stays on the air, and the keyer forgets what it
// still had to play.
void SdrHardware::letGo()
{
    switchTxOff();
    keyUp();
    m_keyer->release();
}

void SdrHardware::keyUp()
{
    m_keyWanted.store(false);
    m_dashWanted.store(false);
    m_dotWanted.store(false);
    applyKeying();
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

// The attached client's "sample_rate", in its worker thread: the driver restarts there,
// as at attach, so the main thread never waits for a start. The registry lock keeps
// the binding alive; a closed queue means the client has been let go.
void SdrHardware::onSampleRate(Client* client, const std::shared_ptr<SettingsQueue>& settings, int index)
{
    QReadLocker registry(&RegistryLock::instance());
    if (!settings->isOpen())
        return;
    // Came in through a nested event loop of this thread's own start: done after it.
    if (m_gate.isHeldHere()) {
        m_pendingRate = index;
        return;
    }
    if (!m_gate.lock())
        return;
    restartAt(client, index);
    m_gate.unlock();
    wakeMainThread();
}

// Gate held by this worker thread.
void SdrHardware::restartAt(Client* client, int index)
{
    for (;;) {
        if (!m_ready.load() || !m_opened || !m_engine || !isAttached(client))
            return;
        restartDriver(index);
        // An attached channel does not learn a new rate from the engine by itself.
        for (int rx = 0; rx < m_receivers; ++rx) {
            const Real rate = m_engine->srcSampleRate(rx);
            for (const Guard& guard : guardsOf(rx)) {
                guard->with([rate](Client* c) {
                    if (DspChannelAbstract* channel = c->channel())
                        channel->setSrcSampleRate(rate);
                });
            }
        }
        if (!m_pendingRate)
            return;
        index = *m_pendingRate;
        m_pendingRate.reset();
    }
}

void SdrHardware::wakeMainThread()
{
    if (!m_wakePosted.exchange(true))
        QMetaObject::invokeMethod(this, &SdrHardware::onDriverFree, Qt::QueuedConnection);
}

// Main thread: what waited for the driver. A worker that holds the gate now wakes this
// again when it lets go.
void SdrHardware::onDriverFree()
{
    m_wakePosted.store(false);
    // Inside a driver call of this thread's own pass (its nested event loop): keying
    // and settings follow once that call has returned.
    const bool nested = m_gate.isHeldHere();
    if (!m_gate.tryLock())
        return;
    Finally letGo([this] { m_gate.unlock(); });
    if (m_stopPending.load()) {
        finishStop();
        return;
    }
    if (m_idlePending.exchange(false) && m_clientCount.load() == 0)
        goIdle();
    if (nested) {
        m_turnDeferred = true;
        return;
    }
    m_turnDeferred = false;
    applyKeying();
    if (m_ready.load())
        applySettings();
    // What the keyer played while a setting's driver call waited.
    applyKeying();
}

// Main thread, gate held: the latest value of each waiting setting and every transmit
// request, in order. A driver call may run a nested event loop (a transceiver waits
// for its device's answer), which may bring this back in: the nested call leaves what
// came meanwhile for the next turn, so that no setting overtakes one still being
// applied. One turn takes what waits once: a client that keeps sending never holds the
// main thread in here, and every other binding's turn comes in between.
void SdrHardware::applySettings()
{
    if (m_applying)
        return;
    m_applying = true;
    Finally done([this] { m_applying = false; });
    QList<std::shared_ptr<SettingsQueue>> queues;
    {
        QMutexLocker clients(&m_clientsLock);
        for (const QList<Attached>& list : qAsConst(m_clients)) {
            for (const Attached& entry : list)
                queues.append(entry.settings);
        }
    }
    for (const std::shared_ptr<SettingsQueue>& queue : qAsConst(queues)) {
        for (const SettingsQueue::Apply& apply : queue->take()) {
            // The client may have been let go by a setting applied before.
            if (!queue->isOpen() || !m_ready.load())
                break;
            apply();
        }
    }
    // Something came in through a nested event loop, whose wake-up found this turn busy.
    for (const std::shared_ptr<SettingsQueue>& queue : qAsConst(queues)) {
        if (queue->size() > 0) {
            wakeMainThread();
            break;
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
    const QList<Guard> guards = guardsOf(receiver);
    if (guards.isEmpty())
        return;
    float* buffer = m_spectra[static_cast<size_t>(receiver)].data();
    m_engine->readSpectrumRx(receiver, buffer, SpectrumSize);
    for (const Guard& guard : guards)
        guard->with([buffer](Client* c) { c->setSpectrumRx(buffer, SpectrumSize); });
}

// Main thread. A worker in the middle of a driver start holds the gate: the stop is
// then finished as soon as it lets go, and nothing here waits for it.
void SdrHardware::setStop()
{
    if (!m_ready.exchange(false))
        return;
    closeQueues();
    m_stopPending.store(true);
    if (m_gate.tryLock()) {
        finishStop();
        m_gate.unlock();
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
    m_ready.store(false);
    closeQueues();
    m_releaseClients = true;
    m_stopPending.store(true);
    if (m_gate.tryLock()) {
        finishStop();
        m_gate.unlock();
    }
}

// Main thread, gate held.
void SdrHardware::finishStop()
{
    m_stopPending.store(false);
    letGo();
    if (m_engine && m_engine->isOpen())
        m_engine->close();
    if (m_driver) {
        if (m_driver->isStart())
            m_driver->stop();
        if (m_driver->isOpen())
            m_driver->close();
    }
    if (!m_releaseClients)
        return;
    m_releaseClients = false;
    QList<Attached> entries;
    {
        QMutexLocker clients(&m_clientsLock);
        for (QList<Attached>& list : m_clients) {
            // The last client of each list first.
            while (!list.isEmpty())
                entries.append(list.takeLast());
        }
        m_clientCount.store(0);
    }
    for (Attached& entry : entries)
        release(entry, true);
    emit disconnected();
}

// Lets a client go from the main thread. Its worker may be deleting it right now: the
// guard keeps it whole until this is done, or tells that it is gone.
void SdrHardware::release(Attached& entry, bool closeClient)
{
    entry.settings->close();
    for (const QMetaObject::Connection& link : qAsConst(entry.links))
        disconnect(link);
    entry.guard->with([this, closeClient](Client* c) {
        c->setAttached(false);
        if (DspChannelAbstract* channel = c->channel()) {
            channel->setDstBuffer(nullptr);
            if (m_engine)
                m_engine->removeChannel(channel);
        }
        if (closeClient)
            c->close();
    });
}

// Main thread, gate held (the setting handlers below).
void SdrHardware::sendParam(const QJsonObject& inner)
{
    if (!m_ready.load() || !m_driver)
        return;
    m_driver->setParam(QJsonObject{{model(), inner}});
}

void SdrHardware::onOSC(int receiver, double freq)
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
    sendParam(QJsonObject{{QStringLiteral("osc"), QJsonObject{{QString::number(receiver), freq}}}});
}

void SdrHardware::onPreamp(float value)
{
    // Truncated toward zero; only values that fit an int are an index at all.
    if (!qIsFinite(value) || value <= -2147483648.0f || value >= 2147483648.0f) {
        qWarning() << Q_FUNC_INFO << "Preamplifier value out of range:" << value;
        return;
    }
    sendParam(QJsonObject{{QStringLiteral("preamp"), static_cast<int>(value)}});
}

void SdrHardware::onLpf(bool value)
{
    sendParam(QJsonObject{{QStringLiteral("lpf"), value}});
}

void SdrHardware::onPll(bool value)
{
    sendParam(QJsonObject{{QStringLiteral("pll"), value}});
}

void SdrHardware::onPa(bool enable)
{
    sendParam(QJsonObject{{QStringLiteral("pa_key"), enable}});
}

void SdrHardware::onFrontEnd(int value)
{
    sendParam(QJsonObject{{QStringLiteral("front_end"), value}});
}

void SdrHardware::onExtCtrl(quint8 rx, quint8 tx)
{
    sendParam(QJsonObject{{QStringLiteral("extCtrl_rx"), rx}, {QStringLiteral("extCtrl_tx"), tx}});
}

void SdrHardware::onNb(int rx, bool state)
{
    if (m_engine)
        m_engine->setNoiseBlancer(state, rx);
}

void SdrHardware::onTxDrive(int rx, float value)
{
    if (!qIsFinite(value)) {
        qWarning() << Q_FUNC_INFO << "Drive level is not a finite number:" << value;
        return;
    }
    if (m_driver)
        m_driver->setDrive(static_cast<quint8>(rx), value);
}

void SdrHardware::onCwParam(const QStringList& list)
{
    if (list.size() != 9 || !m_driver)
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
    m_driver->setCwParam(param);
    if (m_engine)
        m_engine->setCwPitch(static_cast<Real>(param.pitch));
}

// Main thread, gate held: the attached client answers no pings. The connection stays
// (a slow link is no fault), but nothing stays on the air for a client that may be
// gone. Its key is let go on its own path (releaseSilentKeying).
void SdrHardware::onClientSilent(const std::shared_ptr<SilentRelease>& release)
{
    if (isTransmitting()) {
        release->released = true;
        switchTxOff();
    }
    finishSilentRelease(*release);
}

// Main thread, after every keying message the silent client sent before: what the
// keyer still had to play goes, and what it had closed opens.
void SdrHardware::releaseSilentKeying(const std::shared_ptr<SilentRelease>& release)
{
    if (m_keyer->keyState() || m_keyer->dashState() || m_keyer->dotState() || m_keyer->isWaiting()) {
        release->released = true;
        m_keyer->release();
    }
    finishSilentRelease(*release);
}

void SdrHardware::finishSilentRelease(SilentRelease& release)
{
    if (++release.done < 2 || !release.released)
        return;
    qWarning() << Q_FUNC_INFO << "Client answered no ping for" << Client::SilentAfterMs / 1000
               << "s, transmitter switched off and key released. Serial:" << m_serial;
}

void SdrHardware::onTx(const Guard& client, bool state, bool tone, double freq)
{
    if (!qIsFinite(freq)) {
        qWarning() << Q_FUNC_INFO << "Frequency is not a finite number:" << freq;
        return;
    }
    if (!m_driver)
        return;
    TxMode mode;
    quint8 receiver;
    {
        QMutexLocker tx(&m_txLock);
        if (state == (m_txMode != TxMode::Off)) {
            tx.unlock();
            client->with([](Client* c) { c->writeMessage(QStringLiteral("tx_error;")); });
            return;
        }
        if (state) {
            m_txMode = tone ? TxMode::Tone : TxMode::Tx;
            m_txReceiver = 0;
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
    for (const Guard& guard : guardsOf(receiver))
        guard->with([&message](Client* c) { c->writeMessage(message); });
}

void SdrHardware::sendToAll(const QString& message)
{
    for (int rx = 0; rx < m_receivers; ++rx)
        sendToReceiver(rx, message);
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
