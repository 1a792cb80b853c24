/*
 * Adapts the Ferrow control object to the host's device-factory interface. searchAll clears the
 * cached list and starts a search on the control, and the control's searchChanged signal refreshes
 * that cache, so deviceList stays empty until the control signals. check and create accept only
 * records whose model is FerrowDDC, and create passes the accepted ones to the control.
 */
#include "sdrferrowddc.h"

#include <QDebug>

#include "sdrdeviceinfoabstract.h"
#include "sdrferrowcontrol.h"

const QString SdrFerrowDDC::m_model = QStringLiteral("FerrowDDC");

SdrFerrowDDC::SdrFerrowDDC(QObject* parent)
    : SdrDeviceAbstract(parent)
    , m_control(new SdrFerrowControl())
{
    connect(m_control, &SdrFerrowControl::searchChanged, this, &SdrFerrowDDC::onSearch);
}

SdrFerrowDDC::~SdrFerrowDDC()
{
    delete m_control;
}

void SdrFerrowDDC::searchAll()
{
    m_snapshot.clear();
    m_control->searchAll();
}

QList<SdrDeviceInfoAbstract*> SdrFerrowDDC::deviceList() const
{
    return m_snapshot;
}

bool SdrFerrowDDC::check(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << Q_FUNC_INFO << 31 << "Recieve pointer info is null";
        return false;
    }
    return info->model() == m_model;
}

SdrDriverAbstract* SdrFerrowDDC::create(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << Q_FUNC_INFO << 45 << "Recieve pointer info is null";
        return nullptr;
    }
    if (info->model() != m_model) {
        qWarning() << Q_FUNC_INFO << 50 << "Recieve info is not FerrowDDC";
        return nullptr;
    }
    return m_control->createDriver(info);
}

void SdrFerrowDDC::onSearch()
{
    m_snapshot = m_control->deviceList();
}
