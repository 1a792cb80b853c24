/*
 * Keeps the process-wide discovery object for FerrowDDC receivers. A Searcher built with this
 * model's profile runs the network search, and its finished signal is forwarded as searchChanged.
 * The current receiver is only stored here; setUpdate also emits update.
 */
#include "ferrowsearcher.h"

#include "discoveryprofile.h"
#include "searcher.h"

FerrowSearcher* FerrowSearcher::INSTANCE = nullptr;

namespace {
DiscoveryProfile ferrowProfile()
{
    DiscoveryProfile profile;
    profile.deviceId = 0x12;
    profile.serialPrefix = QStringLiteral("KRV01");
    profile.model = QStringLiteral("FerrowDDC");
    profile.keepDuplicates = false;
    return profile;
}
}

FerrowSearcher* FerrowSearcher::instance()
{
    // The first call creates it with no parent; it is never deleted here.
    if (!INSTANCE)
        INSTANCE = new FerrowSearcher();
    return INSTANCE;
}

FerrowSearcher::FerrowSearcher(QObject* parent)
    : QObject(parent)
    , m_searcher(new Searcher(ferrowProfile(), this))
{
    connect(m_searcher, &QThread::finished, this, &FerrowSearcher::searchChanged);
}

void FerrowSearcher::search(quint16 port)
{
    m_searcher->search(port);
}

QList<Receiver> FerrowSearcher::deviceList() const
{
    // Blocks the caller until a running search ends, so the list is complete.
    if (m_searcher->isRunning())
        m_searcher->wait();
    return m_searcher->deviceList();
}

Receiver FerrowSearcher::searchCurrent(QString serial, quint16 port)
{
    return m_searcher->searchCurrent(serial, port);
}

void FerrowSearcher::setCurrentReceiver(Receiver receiver)
{
    m_current = receiver;
}

Receiver FerrowSearcher::currentReceiver() const
{
    return m_current;
}

void FerrowSearcher::setUpdate(Receiver receiver)
{
    m_current = receiver;
    emit update();
}
