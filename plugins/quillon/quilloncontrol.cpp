/*
 * Adapts one QuillonDriver to the SdrDriverAbstract interface. It keeps the requested frequency,
 * bypass and preamp together with the calibration factors, and passes them on to the driver.
 * m_callLock serialises the calls that talk to the bridge: open, start, stop and the calibration
 * transfers. m_stateLock guards the stored settings and is held only briefly; where both are
 * taken, m_callLock comes first. While start runs, m_starting makes the setters only store their
 * values, and endStart sends whatever changed. setDsp must precede open, and open must precede
 * start.
 */
#include "quilloncontrol.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonObject>
#include <QTimer>

#include <cmath>

#include "calibrationcontrol.h"
#include "quillonconstants.h"
#include "quillondriver.h"
#include "sdrdeviceinfo.h"
#include "sondrelabstract.h"

// Keys of the inner parameter object: index 0 is the preamp, index 1 the oscillator object.
const QStringList QuillonControl::quillonParam = {QStringLiteral("preamp"), QStringLiteral("osc")};

// A copy of the device info with the preamp list replaced by ferrowPreamps; the copy and the
// calibration are both children of this object.
QuillonControl::QuillonControl(SdrDeviceInfoAbstract* info, QObject* parent)
    : SdrDriverAbstract(parent),
      m_info(new SdrDeviceInfo(info->model(), info->type(), info->serial(), info->address(), info->port(),
                               info->rxCount(), info->sampleRates(), ferrowPreamps, this)),
      m_calibration(new CalibrationControl(this))
{
}

QuillonControl::~QuillonControl() = default;

QList<QString> QuillonControl::discover()
{
    return QuillonDriver::discover();
}

int QuillonControl::deviceCount()
{
    return QuillonDriver::deviceCount();
}

QString QuillonControl::serialNumber()
{
    return QuillonDriver::serialNumber();
}

QuillonDriver* QuillonControl::driver() const
{
    // Only the pointer is read under the lock; callers then use the driver without holding it.
    QMutexLocker state(&m_stateLock);
    return m_driver;
}

SdrDeviceInfoAbstract* QuillonControl::info() const
{
    return m_info;
}

void QuillonControl::setDsp(SondrelAbstract& dsp)
{
    QMutexLocker call(&m_callLock);
    QMutexLocker state(&m_stateLock);
    m_dsp = &dsp;
}

bool QuillonControl::open()
{
    QMutexLocker call(&m_callLock);
    QMutexLocker state(&m_stateLock);
    // Without a DSP no driver can be made, so open fails.
    if (!m_dsp) {
        qWarning() << Q_FUNC_INFO << "pDsp is nullptr";
        return false;
    }
    // Created once with the DSP and serial; close keeps it, so a later open reuses it.
    if (!m_driver)
        m_driver = new QuillonDriver(m_dsp, m_info->serial(), this);
    // Made once per open: a second open must not double any step.
    if (m_connections.isEmpty()) {
        // close clears this list, so an open after close connects again.
        m_connections << connect(m_driver, &QuillonDriver::stoped, this, &SdrDriverAbstract::stoped)
                      << connect(m_driver, &QuillonDriver::deltaAtt, this, &QuillonControl::onDeltaPreamp)
                      << connect(m_calibration, &CalibrationControl::streamPreampCoeffChanged, m_driver,
                                 &QuillonDriver::setPreampCoeff)
                      << connect(m_calibration, &CalibrationControl::userFreqChanged, this,
                                 &QuillonControl::onFreqCoeff)
                      << connect(m_calibration, &CalibrationControl::adminFreqChanged, this,
                                 &QuillonControl::onFreqCoeff);
    }
    m_open = true;
    return true;
}

bool QuillonControl::isOpen() const
{
    QMutexLocker state(&m_stateLock);
    return m_open;
}

void QuillonControl::close()
{
    QMutexLocker call(&m_callLock);
    QMutexLocker state(&m_stateLock);
    // close only disconnects and clears m_open; the driver is neither stopped nor deleted.
    for (const QMetaObject::Connection& c : qAsConst(m_connections))
        disconnect(c);
    m_connections.clear();
    m_open = false;
}

// The driver to start, with the start marked as running; null when there is nothing
// to start.
QuillonDriver* QuillonControl::beginStart(const char* where)
{
    QMutexLocker state(&m_stateLock);
    if (!m_driver) {
        qWarning() << where << "pDriver is nullptr!";
        return nullptr;
    }
    if (!m_open) {
        qWarning() << where << "Device isn't opened!";
        return nullptr;
    }
    // A driver already started gives null with no warning, so start just returns.
    if (m_driver->isStarted())
        return nullptr;
    // From here on setFreq and setBypass only store their values until endStart.
    m_starting = true;
    return m_driver;
}

void QuillonControl::start(int sampleRateId, int receiverCount)
{
    QMutexLocker call(&m_callLock);
    QuillonDriver* driver = beginStart(Q_FUNC_INFO);
    if (!driver)
        return;
    // Only warned about: the driver is given no receiver count.
    if (receiverCount != 1)
        qWarning() << Q_FUNC_INFO << "receiverCount isn't equals 1!" << "Value:" << receiverCount
                   << "Will use value 1.";
    // An id out of range falls back to 0, which is 48000 Hz.
    if (sampleRateId < 0 || sampleRateId >= SAMPLE_RATES.size()) {
        qWarning() << Q_FUNC_INFO << "sampleRateId isn't valid value:" << sampleRateId
                   << "max valid value:" << SAMPLE_RATES.size() - 1 << "Will use value 0";
        sampleRateId = 0;
    }
    const int sampleRate = int(SAMPLE_RATES.at(sampleRateId));
    if (!driver->open()) {
        qWarning() << Q_FUNC_INFO << "Open driver error!";
        // endStart with a null driver only clears m_starting.
        endStart(nullptr, Sent());
        return;
    }
    // Read before the factor is computed below, so coefficients from the EEPROM already count for
    // this start.
    readCalibrations(driver);
    Sent sent;
    // The settings are copied under the lock, and the driver calls that follow run without it.
    SondrelAbstract* dsp = nullptr;
    {
        QMutexLocker state(&m_stateLock);
        m_sampleRate = sampleRate;
        dsp = m_dsp;
        sent.freq = m_freq;
        sent.bypass = m_bypass;
    }
    dsp->setSrcSampleRate(-1, sampleRate);
    driver->setSampleRate(QuillonDriver::SampleRate(sampleRateId));
    driver->setFreq(sent.freq);
    driver->setBypass(sent.bypass);
    {
        // Only stored by the driver: safe under the lock, and the value is the latest.
        QMutexLocker state(&m_stateLock);
        driver->setPreamp(m_preamp);
        m_freqFactor = m_calibration->adminFreqCoeff() * m_calibration->userFreqCoeff();
        // A non-finite product means no correction: factor 1.0.
        if (!std::isfinite(m_freqFactor))
            m_freqFactor = 1.0;
        sent.factor = m_freqFactor;
    }
    // Example: 10 MHz with factor 1.000002 sends 10000020 Hz.
    driver->setFreq(sent.freq * sent.factor);
    QEventLoop loop;
    QTimer::singleShot(StartPauseMs, &loop, &QEventLoop::quit);
    // The local loop runs this thread's events during the pause; setters called meanwhile only
    // store, since m_starting is set.
    loop.exec();
    driver->adcInit();
    driver->setStart();
    endStart(driver, sent);
}

// Ends the start: what the main thread changed while it ran goes out now. Sent under
// the state lock so that a newer setting cannot overtake it.
void QuillonControl::endStart(QuillonDriver* driver, const Sent& sent)
{
    QMutexLocker state(&m_stateLock);
    m_starting = false;
    if (!driver)
        return;
    // Compared with what start sent, so only values changed during the start go out again.
    if (m_bypass != sent.bypass)
        driver->setBypass(m_bypass);
    if (!qFuzzyCompare(m_freq, sent.freq) || !qFuzzyCompare(m_freqFactor, sent.factor))
        sendFreqLocked();
}

void QuillonControl::sendFreqLocked()
{
    // The caller holds the state lock and has checked m_driver. During a start nothing is sent;
    // endStart sends the latest value.
    if (!m_starting)
        m_driver->setFreq(m_freq * m_freqFactor);
}

bool QuillonControl::isStart() const
{
    QMutexLocker state(&m_stateLock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return false;
    }
    return m_driver->isStarted();
}

void QuillonControl::stop()
{
    QMutexLocker call(&m_callLock);
    QuillonDriver* driver = nullptr;
    {
        QMutexLocker state(&m_stateLock);
        // The state lock is released before setStop, so setters are not held up while the driver
        // stops.
        driver = m_driver;
    }
    if (!driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    if (driver->isStarted())
        driver->setStop();
}

void QuillonControl::setParam(const QJsonObject& param)
{
    // Expected form: {"Quillon": {"preamp": index, "osc": {"0": hz}}}; anything else is logged and
    // ignored.
    if (!param.value(DRIVER_NAME).isObject()) {
        qWarning() << Q_FUNC_INFO << "Get jsonObject is error format";
        return;
    }
    const QJsonObject inner = param.value(DRIVER_NAME).toObject();
    if (inner.isEmpty())
        return;
    if (inner.contains(quillonParam.at(0)))
        setPreamp(float(inner.value(quillonParam.at(0)).toInt()));
    if (inner.contains(quillonParam.at(1))) {
        const QJsonObject osc = inner.value(quillonParam.at(1)).toObject();
        if (osc.contains(QStringLiteral("0")))
            setFreq(osc.value(QStringLiteral("0")).toDouble());
    }
}

// Returned without the DRIVER_NAME wrapper, and the preamp is in dB, not the index setParam takes.
QJsonObject QuillonControl::param() const
{
    QMutexLocker state(&m_stateLock);
    QJsonObject osc;
    osc.insert(QStringLiteral("0"), m_freq);
    QJsonObject inner;
    inner.insert(quillonParam.at(0), double(m_preamp));
    inner.insert(quillonParam.at(1), osc);
    return inner;
}

void QuillonControl::setFreq(double hz)
{
    QMutexLocker state(&m_stateLock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    if (!std::isfinite(hz)) {
        qWarning() << Q_FUNC_INFO << "ignored frequency" << hz;
        return;
    }
    // An unchanged frequency sends nothing.
    if (qFuzzyCompare(hz, m_freq))
        return;
    m_freq = hz;
    sendFreqLocked();
}

double QuillonControl::freq() const
{
    QMutexLocker state(&m_stateLock);
    return m_freq;
}

float QuillonControl::preamp() const
{
    QMutexLocker state(&m_stateLock);
    return m_preamp;
}

void QuillonControl::setBypass(bool enable)
{
    QMutexLocker state(&m_stateLock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    if (enable == m_bypass)
        return;
    m_bypass = enable;
    if (!m_starting)
        m_driver->setBypass(enable);
}

void QuillonControl::setAdcReg(ushort data)
{
    // Passed straight on, without m_callLock.
    QuillonDriver* driver = this->driver();
    if (!driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    driver->setAdcReg(data);
}

void QuillonControl::setAdcReset(bool state)
{
    QuillonDriver* driver = this->driver();
    if (!driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    driver->setAdcReset(state);
}

void QuillonControl::setPreamp(float value)
{
    QMutexLocker state(&m_stateLock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    // Indexes 0 to 3 pick from the list; any other index is the top setting.
    const int index = std::isfinite(value) && std::fabs(value) < 1000.0f ? int(value) : -1;
    // Index 4 and any negative index get MaxPreampDb, not a list entry.
    const float dB = index >= 0 && index <= 3 ? float(ferrowPreamps.at(index)) : MaxPreampDb;
    applyPreamp(dB);
}

// The driver only stores the setting (its own tick sends it), so this never waits
// for the bridge.
void QuillonControl::applyPreamp(float dB)
{
    // Caller holds the state lock and has checked m_driver.
    m_preamp = dB;
    m_driver->setPreamp(dB);
    m_calibration->setPreamp(double(dB));
}

void QuillonControl::onDeltaPreamp(int delta)
{
    QMutexLocker state(&m_stateLock);
    if (delta == 0 || !m_driver)
        return;
    // The delta is in dB and added to the current setting, then clamped to
    // MinPreampDb..MaxPreampDb.
    float x = m_preamp + float(delta);
    if (x > MaxPreampDb)
        x = MaxPreampDb;
    if (x <= MinPreampDb)
        x = MinPreampDb;
    applyPreamp(x);
}

void QuillonControl::onFreqCoeff(double value)
{
    Q_UNUSED(value)
    QMutexLocker state(&m_stateLock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    // The value passed is ignored: the product is recomputed from both coefficients, so either
    // signal gives the same factor; a non-finite product keeps the old one.
    const double factor = m_calibration->adminFreqCoeff() * m_calibration->userFreqCoeff();
    if (!std::isfinite(factor))
        return;
    m_freqFactor = factor;
    sendFreqLocked();
}

void QuillonControl::setUserPreampCoeff(double value)
{
    QMutexLocker state(&m_stateLock);
    // Only changes the calibration object; the EEPROM keeps the old values until
    // setWriteCalibrations.
    m_calibration->setUserPreampCoeff(value);
}

void QuillonControl::setUserFreqCoeff(double value)
{
    QMutexLocker state(&m_stateLock);
    m_calibration->setUserFreqCoeff(value);
}

void QuillonControl::setAdminPreampCoeff(double value)
{
    QMutexLocker state(&m_stateLock);
    m_calibration->setAdminPreampCoeff(value);
}

void QuillonControl::setAdminFreqCoeff(double value)
{
    QMutexLocker state(&m_stateLock);
    m_calibration->setAdminFreqCoeff(value);
}

void QuillonControl::setReadCalibrations()
{
    QMutexLocker call(&m_callLock);
    QuillonDriver* driver = this->driver();
    if (!driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    readCalibrations(driver);
}

// The EEPROM transfer runs without the state lock; only the new values are taken
// under it.
void QuillonControl::readCalibrations(QuillonDriver* driver)
{
    QuillonDriver::Calibrations record;
    // The EEPROM read runs without the state lock.
    const bool read = driver->read(record);
    const bool finite = std::isfinite(record.userPreampCoeff) && std::isfinite(record.userFreqCoeff)
                        && std::isfinite(record.adminPreampCoeff) && std::isfinite(record.adminFreqCoeff);
    // The record is taken whole or not at all: a failed read, any non-finite coefficient or a CRC
    // mismatch rejects all four values, though the warning names only the CRC.
    if (!read || !finite || record.crc != record.computeCrc()) {
        qWarning() << "void QuillonControl::setReadCalibrations()" << ": Incorrect CRC";
        return;
    }
    QMutexLocker state(&m_stateLock);
    m_calibration->setAdminFreqCoeff(record.adminFreqCoeff);
    m_calibration->setAdminPreampCoeff(record.adminPreampCoeff);
    m_calibration->setUserFreqCoeff(record.userFreqCoeff);
    m_calibration->setUserPreampCoeff(record.userPreampCoeff);
}

void QuillonControl::setWriteCalibrations()
{
    QMutexLocker call(&m_callLock);
    QuillonDriver* driver = this->driver();
    if (!driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    QuillonDriver::Calibrations record;
    {
        QMutexLocker state(&m_stateLock);
        // The four values are copied under the lock, the CRC is computed over them afterwards, and
        // the EEPROM write runs without the state lock.
        record.userPreampCoeff = m_calibration->userPreampCoeff();
        record.userFreqCoeff = m_calibration->userFreqCoeff();
        record.adminPreampCoeff = m_calibration->adminPreampCoeff();
        record.adminFreqCoeff = m_calibration->adminFreqCoeff();
    }
    record.crc = record.computeCrc();
    driver->write(record);
}
