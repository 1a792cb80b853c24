/*
 * Device family that builds its device records from the plug-in's DEVICES environment variable,
 * either at once or after DELAY_MS through a timer. It creates drivers for records whose model is
 * listed there. Each search first deletes the previous records, so pointers from deviceList stay
 * valid only until the next search, and the search counter lets a newer search cancel a pending
 * delayed fill.
 */
#include "testdevicefamily.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include "calllog.h"
#include "testdeviceinfo.h"
#include "testdriver.h"

TestDeviceFamily::TestDeviceFamily(const QString& name, QObject* parent) : SdrDeviceAbstract(parent), m_name(name)
{
}

TestDeviceFamily::~TestDeviceFamily()
{
    qDeleteAll(m_records);
}

QByteArray TestDeviceFamily::envName(const char* key) const
{
    return "VALKOR_" + m_name.toUpper().toUtf8() + "_" + key;
}

void TestDeviceFamily::searchAll()
{
    qDeleteAll(m_records);
    m_records.clear();
    // A delayed fill runs only if no later search has started; e.g. two calls 50 ms apart with
    // DELAY_MS=200 fill once, for the second.
    const int search = ++m_search;
    const int delay = CallLog::envInt(envName("DELAY_MS").constData(), 0);
    CallLog::write(m_name, QStringLiteral("searchAll"), QStringLiteral("delay=%1").arg(delay));
    if (delay <= 0) {
        fill();
        return;
    }
    QTimer::singleShot(delay, this, [this, search] {
        // A newer search has replaced this one.
        if (search == m_search)
            fill();
    });
}

void TestDeviceFamily::fill()
{
    const QJsonArray devices =
        QJsonDocument::fromJson(qgetenv(envName("DEVICES").constData())).array();
    QStringList serials;
    for (const QJsonValue& device : devices) {
        auto record = new TestDeviceInfo(device.toObject(), m_name);
        m_records.append(record);
        serials << record->serial();
    }
    CallLog::write(m_name, QStringLiteral("found"), serials.join(QLatin1Char(' ')));
}

QList<SdrDeviceInfoAbstract*> TestDeviceFamily::deviceList() const
{
    return m_records;
}

bool TestDeviceFamily::check(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "info is nullptr";
        return false;
    }
    const QJsonArray devices =
        QJsonDocument::fromJson(qgetenv(envName("DEVICES").constData())).array();
    for (const QJsonValue& device : devices) {
        // Matches on model alone, against the environment as it is now rather than against the
        // stored records; a description without a model matches the plug-in's name.
        if (device.toObject().value(QStringLiteral("model")).toString(m_name) == info->model())
            return true;
    }
    return false;
}

SdrDriverAbstract* TestDeviceFamily::create(SdrDeviceInfoAbstract* info)
{
    if (!check(info))
        return nullptr;
    CallLog::write(m_name, QStringLiteral("create"), info->serial());
    // The driver copies the record, so it outlives the next search.
    return new TestDriver(*info, *this);
}
