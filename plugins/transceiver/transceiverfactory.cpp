/*
 * Turns a LAN search into device records for the host and creates drivers for records of its own
 * model. The constructor ties the end of the searcher's thread to onSearch. searchAll drops the
 * old records, marks a result as awaited and starts a search. onSearch then builds one record per
 * receiver found, using the model profile's receiver count, sample rates and preamplifier steps.
 * check and create accept only records whose model string equals the profile's.
 */
#include "transceiverfactory.h"

#include <QDebug>

#include "modelprofile.h"
#include "sdrdeviceinfo.h"
#include "searcher.h"
#include "transceiverdriver.h"

const QString TransceiverFactory::m_model = QString::fromLatin1(ModelProfile::model);

namespace {

// Puts the family class name in place of %1 in a function signature, so the warnings below name
// the concrete class.
QByteArray signature(const char* pattern)
{
    return QString::fromLatin1(pattern).arg(QLatin1String(ModelProfile::familyClass)).toLatin1();
}

DiscoveryProfile discoveryProfile()
{
    DiscoveryProfile profile;
    profile.deviceId = ModelProfile::deviceId;
    profile.serialPrefix = QString::fromLatin1(ModelProfile::serialPrefix);
    profile.model = QString::fromLatin1(ModelProfile::model);
    profile.keepDuplicates = ModelProfile::Protocol::revision == Revision::A;
    return profile;
}

} // namespace

TransceiverFactory::TransceiverFactory(QObject* parent)
    : SdrDeviceAbstract(parent)
    , m_searcher(new Searcher(discoveryProfile(), this))
{
    connect(m_searcher, &QThread::finished, this, &TransceiverFactory::onSearch);
}

TransceiverFactory::~TransceiverFactory()
{
    clear();
}

void TransceiverFactory::clear()
{
    // The records themselves are deleted, so any pointer from an earlier deviceList is invalid
    // afterwards, and deviceList stays empty until a new search delivers.
    qDeleteAll(m_devices);
    m_devices.clear();
}

void TransceiverFactory::searchAll()
{
    clear();
    m_searchPending = true;
    // While an earlier search still runs this starts nothing new: its result is
    // the one that arrives.
    m_searcher->search(Searcher::defaultPort);
}

QList<SdrDeviceInfoAbstract*> TransceiverFactory::deviceList() const
{
    return m_devices;
}

void TransceiverFactory::onSearch()
{
    // A finished signal of an earlier run can arrive while a newer search runs;
    // that search delivers its own.
    if (!m_searchPending || m_searcher->isRunning())
        return;
    m_searchPending = false;
    // The profile's arrays are copied into the vector types the record constructor takes; every
    // record gets the same lists.
    const QVector<float> rates(ModelProfile::sampleRates.begin(), ModelProfile::sampleRates.end());
    const QVector<int> preamps(ModelProfile::preamps.begin(), ModelProfile::preamps.end());
    for (const Receiver& r : m_searcher->deviceList()) {
        m_devices.append(new SdrDeviceInfo(m_model, SdrDeviceInfoAbstract::Transceiver, r.serial, r.address, r.port,
                                           ModelProfile::rxCount, rates, preamps));
    }
}

bool TransceiverFactory::check(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << signature("virtual bool %1::check(SdrDeviceInfoAbstract*)").constData() << __LINE__
                   << "Recieve pointer info is null";
        return false;
    }
    return info->model() == m_model;
}

SdrDriverAbstract* TransceiverFactory::create(SdrDeviceInfoAbstract* info)
{
    if (!info) {
        qWarning() << signature("virtual SdrDriverAbstract* %1::create(SdrDeviceInfoAbstract*)").constData()
                   << __LINE__ << "Recieve pointer info is null";
        return nullptr;
    }
    if (info->model() != m_model) {
        qWarning() << signature("virtual SdrDriverAbstract* %1::create(SdrDeviceInfoAbstract*)").constData()
                   << __LINE__ << ModelProfile::modelMismatchWarning;
        return nullptr;
    }
    // The driver is a child of the factory and is built from the record it was given.
    return new TransceiverDriver(*info, this);
}
