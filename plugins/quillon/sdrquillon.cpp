/*
 * Fills a list with one receiver record per serial found by the USB search and owns those records.
 * It creates a `QuillonControl` driver only for records of the Quillon model.
 */
#include "sdrquillon.h"

#include <QDebug>
#include <QHostAddress>

#include "quillonconstants.h"
#include "quilloncontrol.h"
#include "sdrdeviceinfo.h"

const QString SdrQuillon::m_model = QStringLiteral("Quillon");

SdrQuillon::SdrQuillon(QObject* parent) : SdrDeviceAbstract(parent) {}

SdrQuillon::~SdrQuillon()
{
    clear();
}

void SdrQuillon::clear()
{
    qDeleteAll(m_devices);
    m_devices.clear();
}

void SdrQuillon::searchAll()
{
    // The previous records are deleted first, so pointers from an earlier `deviceList` call dangle
    // after a new search.
    clear();
    for (const QString& serial : QuillonControl::discover())
        m_devices.append(new SdrDeviceInfo(m_model, SdrDeviceInfoAbstract::Receiver, serial,
                                           QHostAddress(QHostAddress::Any), 0, 1, SAMPLE_RATES, ferrowPreamps));
}

QList<SdrDeviceInfoAbstract*> SdrQuillon::deviceList() const
{
    // Only the pointers are handed out; the records stay owned here until the next search or
    // destruction.
    return m_devices;
}

bool SdrQuillon::check(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << Q_FUNC_INFO << "Recieve pointer info is null";
        return false;
    }
    return info->model() == m_model;
}

SdrDriverAbstract* SdrQuillon::create(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << Q_FUNC_INFO << "Recieve pointer info is null";
        return nullptr;
    }
    // The model is checked again here, so a record from another factory yields null rather than a
    // wrong driver.
    if (info->model() != m_model) {
        qWarning() << Q_FUNC_INFO << "Recieve info is not Quillon";
        return nullptr;
    }
    qDebug() << Q_FUNC_INFO << info->serial();
    return new QuillonControl(info);
}
