#include "control.h"

#include <QDebug>
#include <QThread>

#include "bridge.h"
#include "clientstorage.h"
#include "cmdparser.h"
#include "devicemanagerabstract.h"
#include "dspmanagerabstract.h"
#include "registrylock.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"
#include "sdrhardware.h"
#include "singletonregistry.h"

namespace {
std::atomic<Control*> g_instance{nullptr};

// Replaces the "," after the last value (or the ":" of an empty list) by ";".
void endList(QString& text)
{
    text.chop(1);
    text += QLatin1Char(';');
}
} // namespace

Control* Control::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

Control::Control()
{
    m_disposeTimer.setSingleShot(true);
    connect(&m_disposeTimer, &QTimer::timeout, this, [this] { disposePending(false); });
}

Control::~Control()
{
    refuseWaiting();
    delete m_storage;
    m_storage = nullptr;
    const QList<SdrHardwareAbstract*> bindings = takeAll();
    for (SdrHardwareAbstract* binding : bindings)
        delete binding;
    for (const QPointer<SdrHardwareAbstract>& binding : qAsConst(m_disposals))
        delete binding.data();
}

void Control::setStart()
{
    ++m_generation;
    const quint64 generation = m_generation;
    // The old workers go first: they detach their clients from the bindings.
    delete m_storage;
    m_storage = new ClientStorage(*Bridge::instance(), this, m_hardwareThreads);
    dispose(takeAll(), true);

    ++m_busy;
    const QList<SdrDeviceInfoAbstract*> records = Bridge::instance()->deviceManager()->devices();
    --m_busy;
    // Stopped or started again while the search ran.
    if (generation != m_generation)
        return;
    for (SdrDeviceInfoAbstract* record : records)
        appendDevice(record);
    // Connections admitted right after the start are not searched for again: they get
    // the list of this search, not the one of an earlier start (or none).
    rebuildDevicesList();
    m_searchClock.start();
    admitWaiting();
}

bool Control::setStop()
{
    ++m_generation;
    refuseWaiting();
    // The workers first: each detaches its clients (and switches their transmitters
    // off) while the bindings still stand.
    delete m_storage;
    m_storage = nullptr;
    dispose(takeAll(), true);
    return true;
}

void Control::addClient(qintptr socketDescriptor)
{
    if (!m_storage) {
        ClientStorage::refuse(socketDescriptor);
        return;
    }
    if (m_busy > 0) {
        // A search runs further up the stack; this one waits for its end.
        if (m_waiting.size() >= WaitingLimit) {
            qWarning() << Q_FUNC_INFO << __LINE__ << "Too many connections waiting for a device search:"
                       << m_waiting.size();
            ClientStorage::refuse(socketDescriptor);
            return;
        }
        m_waiting.append(socketDescriptor);
        return;
    }
    ++m_busy;
    if (!m_searchClock.isValid() || m_searchClock.elapsed() > 100) {
        rescanDevice();
        m_searchClock.start();
    }
    // The service may have stopped while the search ran.
    if (m_storage)
        m_storage->addClient(socketDescriptor);
    else
        ClientStorage::refuse(socketDescriptor);
    --m_busy;
    admitWaiting();
}

void Control::admitWaiting()
{
    if (m_busy > 0)
        return;
    if (!m_storage) {
        refuseWaiting();
        return;
    }
    // The search has just run: none of these starts another.
    while (!m_waiting.isEmpty() && m_storage)
        m_storage->addClient(m_waiting.takeFirst());
    refuseWaiting();
}

void Control::refuseWaiting()
{
    while (!m_waiting.isEmpty())
        ClientStorage::refuse(m_waiting.takeFirst());
}

void Control::rescanDevice()
{
    const quint64 generation = m_generation;
    QList<SdrDeviceInfoAbstract*> records = Bridge::instance()->deviceManager()->devices();
    if (generation != m_generation || !m_storage)
        return;

    QList<SdrHardwareAbstract*> dropped;
    for (SdrHardwareAbstract* binding : registry()) {
        int found = -1;
        for (int i = 0; i < records.size(); ++i) {
            if (records.at(i)->serial() == binding->serial()) {
                found = i;
                break;
            }
        }
        if (found >= 0)
            records.removeAt(found);
        // A device in use stays until its client has left.
        else if (binding->clientCount() == 0 && take(binding))
            dropped.append(binding);
    }
    dispose(dropped, false);

    for (SdrDeviceInfoAbstract* record : qAsConst(records))
        appendDevice(record);
    rebuildDevicesList();
}

void Control::appendDevice(SdrDeviceInfoAbstract* record)
{
    if (!record)
        return;
    for (SdrHardwareAbstract* binding : registry()) {
        if (binding->serial() == record->serial())
            return;
    }
    BridgeAbstract* bridge = Bridge::instance();
    SdrDriverAbstract* driver = bridge->deviceManager()->createDriver(record);
    if (!driver) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Driver is nullptr. Serial:" << record->serial();
        return;
    }
    SondrelAbstract* engine = bridge->dspManager()->sondrel();
    if (!engine) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "DSP is nullptr. Serial:" << record->serial();
        delete driver;
        return;
    }
    auto binding = new SdrHardware(driver, engine, record->serial(), record->rxCount(),
        SdrHardwareAbstract::AccessType::Device, this);
    {
        QMutexLocker lock(&m_lock);
        m_registry.append(binding);
    }
    connect(binding, &SdrHardwareAbstract::disconnected, this, &Control::onDisconnected);
}

void Control::rebuildDevicesList()
{
    QString text;
    for (SdrHardwareAbstract* binding : registry()) {
        if (binding->clientCount() != 0)
            continue;
        text += CmdParser::string(CmdParser::Cmd::Device) + QLatin1Char(':') + binding->model() + QLatin1Char(',')
            + binding->serial() + QLatin1Char(',') + binding->address() + QLatin1Char(',')
            + QString::number(binding->port()) + QLatin1Char(';');
        text += CmdParser::string(CmdParser::Cmd::Transceiver) + QLatin1Char(':')
            + QLatin1Char(binding->isTransceiver() ? '1' : '0') + QLatin1Char(';');
        text += CmdParser::string(CmdParser::Cmd::SampleRateAvailable) + QLatin1Char(':');
        for (float rate : binding->sampleRates())
            text += QString::number(static_cast<double>(rate), 'f', 1) + QLatin1Char(',');
        endList(text);
        text += CmdParser::string(CmdParser::Cmd::PreampsAvailable) + QLatin1Char(':');
        for (int preamp : binding->preampList())
            text += QString::number(preamp) + QLatin1Char(',');
        endList(text);
        text += CmdParser::string(CmdParser::Cmd::DeviceEnd) + QLatin1Char(';');
    }
    QMutexLocker lock(&m_lock);
    m_devicesList = text;
}

void Control::onDisconnected()
{
    auto binding = qobject_cast<SdrHardwareAbstract*>(sender());
    if (binding && take(binding))
        dispose({binding}, false);
}

QList<SdrHardwareAbstract*> Control::registry() const
{
    QMutexLocker lock(&m_lock);
    return m_registry;
}

bool Control::take(SdrHardwareAbstract* binding)
{
    QMutexLocker lock(&m_lock);
    return m_registry.removeOne(binding);
}

QList<SdrHardwareAbstract*> Control::takeAll()
{
    QMutexLocker lock(&m_lock);
    QList<SdrHardwareAbstract*> bindings;
    bindings.swap(m_registry);
    return bindings;
}

void Control::dispose(const QList<SdrHardwareAbstract*>& bindings, bool now)
{
    // Stopped at once, so that no device stays open beside a new binding of its own.
    for (SdrHardwareAbstract* binding : bindings) {
        binding->setStop();
        m_disposals.append(binding);
    }
    // Inside a nested event loop a binding may be further up the stack.
    disposePending(now && QThread::currentThread()->loopLevel() <= 1);
}

void Control::disposePending(bool now)
{
    if (m_disposals.isEmpty())
        return;
    // Out of the registry, a binding can be reached only by a worker that copied the
    // list before; once the lock is free for writing no worker holds it any more.
    QReadWriteLock& lock = RegistryLock::instance();
    if (!lock.tryLockForWrite()) {
        m_disposeTimer.start(10);
        return;
    }
    lock.unlock();
    const QList<QPointer<SdrHardwareAbstract>> bindings = m_disposals;
    m_disposals.clear();
    for (const QPointer<SdrHardwareAbstract>& binding : bindings) {
        if (!binding)
            continue;
        if (now)
            delete binding.data();
        else
            binding->deleteLater();
    }
}

QString Control::devicesList(SdrHardwareAbstract::AccessType type) const
{
    Q_UNUSED(type)
    QMutexLocker lock(&m_lock);
    return m_devicesList;
}

QList<SdrHardwareAbstract*> Control::sdrHardware()
{
    QMutexLocker lock(&m_lock);
    return m_registry;
}
