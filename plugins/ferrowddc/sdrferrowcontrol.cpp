/*
 * Presents FerrowDDC receivers to the host: searchAll starts a network search on searchPort,
 * deviceList wraps each found receiver in a new SdrDeviceInfo, and createDriver builds a
 * FerrowControl from a chosen record. Records are owned here and freed on the next search or on
 * destruction.
 */
#include "sdrferrowcontrol.h"

#include <QDebug>

#include "ferrowcontrol.h"
#include "ferrowsearcher.h"
#include "ferrowtables.h"
#include "sdrdeviceinfo.h"

SdrFerrowControl::SdrFerrowControl(QObject* parent)
    : QObject(parent)
{
    connect(FerrowSearcher::instance(), &FerrowSearcher::searchChanged, this, &SdrFerrowControl::searchChanged);
}

// Drivers that no host object adopted go with the worker as its children.
SdrFerrowControl::~SdrFerrowControl()
{
    qDeleteAll(m_records);
}

void SdrFerrowControl::searchAll()
{
    // Frees the previous records first, so pointers handed out by an earlier deviceList become
    // invalid.
    qDeleteAll(m_records);
    m_records.clear();
    FerrowSearcher::instance()->search(searchPort);
}

QList<SdrDeviceInfoAbstract*> SdrFerrowControl::deviceList()
{
    // Blocks while a search still runs.
    const QList<Receiver> found = FerrowSearcher::instance()->deviceList();
    for (const Receiver& r : found) {
        m_records.append(new SdrDeviceInfo(r.model, SdrDeviceInfoAbstract::Receiver, r.serial,
                                           QHostAddress(r.address.toIPv4Address()), r.port, 2,
                                           ferrowSampleRates, ferrowPreamps));
    }
    return m_records;
}

SdrDriverAbstract* SdrFerrowControl::createDriver(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << Q_FUNC_INFO << "Get info is null";
        return nullptr;
    }
    Receiver receiver;
    receiver.available = false;
    receiver.model = info->model();
    receiver.serial = info->serial();
    receiver.address = info->address();
    receiver.port = info->port();
    // Parented to this object, so it goes with it unless another owner adopts it.
    auto* driver = new FerrowControl(receiver, this);
    m_drivers.append(driver);
    return driver;
}
