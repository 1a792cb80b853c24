#include "clientcontainerworker.h"

#include <QDebug>
#include <QReadLocker>
#include <malloc.h>

#include "bridgeabstract.h"
#include "client.h"
#include "clientstorage.h"
#include "controlabstract.h"
#include "dspmanagerabstract.h"
#include "registrylock.h"
#include "sdrhardwareabstract.h"

namespace {

// Marks a client as being inside one of the worker's handlers. Attach and detach run
// the drivers' nested event loops, in which the tick may come round: a client that is
// further up the stack must not be deleted there.
class InCall
{
public:
    InCall(QList<Client*>& list, Client* client) : m_list(list), m_client(client) { m_list.append(client); }
    ~InCall() { m_list.removeOne(m_client); }

private:
    QList<Client*>& m_list;
    Client* m_client;
};

} // namespace

ClientContainerWorker::ClientContainerWorker(BridgeAbstract& bridge, std::atomic<int>& activeCount, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_activeCount(activeCount)
{
}

ClientContainerWorker::~ClientContainerWorker()
{
    // A client deleted while attached would leave its device streaming into a channel
    // that is gone; detach first, which also switches a transmitter off.
    const QList<Client*> active = m_active;
    for (Client* client : active)
        detach(client);
    m_active.clear();
    m_activeCount.store(0);
}

Client* ClientContainerWorker::senderClient() const
{
    return qobject_cast<Client*>(sender());
}

void ClientContainerWorker::updateCount()
{
    m_activeCount.store(m_active.size());
    emit workChanged();
}

void ClientContainerWorker::onNewClient(qintptr socketDescriptor)
{
    DspManagerAbstract* dsp = m_bridge.dspManager();
    DspChannelAbstract* channel = dsp ? dsp->createDspChannel() : nullptr;
    if (!channel) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Error create Dsp channel!";
        ClientStorage::refuse(socketDescriptor);
        return;
    }
    auto client = new Client(socketDescriptor, m_bridge, *channel, this);
    connect(client, &Client::startChanged, this, &ClientContainerWorker::onStart);
    // Queued: a socket may end inside a write from the DSP channel's processing, with
    // the channel's lock held, and detaching takes that lock again.
    connect(client, &Client::disconnected, this, &ClientContainerWorker::onDisconnected, Qt::QueuedConnection);
    connect(client, &Client::stopChanged, this, &ClientContainerWorker::onStop);
}

void ClientContainerWorker::onStart(const QString& serial, int value)
{
    Client* client = senderClient();
    if (!client)
        return;
    InCall guard(m_inCall, client);
    // One device at a time; only a successful stop lets the client start again.
    disconnect(client, &Client::startChanged, this, &ClientContainerWorker::onStart);
    ControlAbstract* control = m_bridge.control();
    if (!control)
        return;

    bool transceiver = false;
    QVector<float> rates;
    {
        QReadLocker lock(&RegistryLock::instance());
        SdrHardwareAbstract* device = nullptr;
        for (SdrHardwareAbstract* candidate : control->sdrHardware()) {
            if (candidate && candidate->serial() == serial) {
                device = candidate;
                break;
            }
        }
        if (!device)
            return;
        if (!device->addChannel(value, client)) {
            qWarning() << Q_FUNC_INFO << __LINE__ << "Error add channel!";
            return;
        }
        transceiver = device->isTransceiver();
        rates = device->sampleRates();
    }

    m_active.append(client);
    updateCount();
    client->open();

    client->writeMessage(QStringLiteral("current_transceiver:%1;").arg(transceiver ? 1 : 0));
    QString text = QStringLiteral("current_sample_rate_available:");
    for (float rate : qAsConst(rates))
        text += QString::number(static_cast<double>(rate), 'f', 1) + QLatin1Char(',');
    text.chop(1);
    text += QLatin1Char(';');
    client->writeMessage(text);
    client->writeMessage(QStringLiteral("state;"));
}

bool ClientContainerWorker::detach(Client* client)
{
    ControlAbstract* control = m_bridge.control();
    if (!control)
        return false;
    QReadLocker lock(&RegistryLock::instance());
    for (SdrHardwareAbstract* device : control->sdrHardware()) {
        if (device && device->removeChannel(client))
            return true;
    }
    return false;
}

void ClientContainerWorker::onStop()
{
    Client* client = senderClient();
    if (!client)
        return;
    InCall guard(m_inCall, client);
    if (!detach(client))
        return;
    m_active.removeAll(client);
    updateCount();
    connect(client, &Client::startChanged, this, &ClientContainerWorker::onStart, Qt::UniqueConnection);
}

void ClientContainerWorker::onDisconnected()
{
    Client* client = senderClient();
    if (!client)
        return;
    InCall guard(m_inCall, client);
    disconnect(client, &Client::disconnected, this, &ClientContainerWorker::onDisconnected);
    detach(client);
    m_active.removeAll(client);
    if (!m_closed.contains(client))
        m_closed.append(client);
    updateCount();
}

void ClientContainerWorker::onBroadcastMessage(const QString& message)
{
    for (Client* client : qAsConst(m_active))
        client->writeMessage(message);
}

void ClientContainerWorker::process()
{
    if (!m_closed.isEmpty()) {
        QList<Client*> keep;
        for (Client* client : qAsConst(m_closed)) {
            if (m_inCall.contains(client) || client->isDispatching()) {
                keep.append(client);
                continue;
            }
            m_active.removeAll(client);
            delete client;
        }
        m_closed = keep;
        updateCount();
        // What a client and its device held is scattered over the threads' heaps in
        // pieces too small for their own mappings; give the free pages back, so that a
        // server whose clients have left returns to its idle size. The walk over every
        // heap takes a while: at once when no started client waits for its tick,
        // otherwise at most every few seconds.
        if (m_active.isEmpty() || !m_trimClock.isValid() || m_trimClock.elapsed() > 5000) {
            malloc_trim(0);
            m_trimClock.start();
        }
    }
    // A client may disconnect while it is processed; it is deleted only at a later tick.
    const QList<Client*> active = m_active;
    for (Client* client : active)
        client->process();
}
