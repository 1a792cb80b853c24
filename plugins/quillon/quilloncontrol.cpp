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

const QStringList QuillonControl::quillonParam = {QStringLiteral("preamp"), QStringLiteral("osc")};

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

SdrDeviceInfoAbstract* QuillonControl::info() const
{
    return m_info;
}

void QuillonControl::setDsp(SondrelAbstract& dsp)
{
    QMutexLocker lock(&m_lock);
    m_dsp = &dsp;
}

bool QuillonControl::open()
{
    QMutexLocker lock(&m_lock);
    if (!m_dsp) {
        qWarning() << Q_FUNC_INFO << "pDsp is nullptr";
        return false;
    }
    if (!m_driver)
        m_driver = new QuillonDriver(m_dsp, m_info->serial(), this);
    // Made once per open: a second open must not double any step.
    if (m_connections.isEmpty()) {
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
    QMutexLocker lock(&m_lock);
    return m_open;
}

void QuillonControl::close()
{
    QMutexLocker lock(&m_lock);
    for (const QMetaObject::Connection& c : qAsConst(m_connections))
        disconnect(c);
    m_connections.clear();
    m_open = false;
}

void QuillonControl::start(int sampleRateId, int receiverCount)
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    if (!m_open) {
        qWarning() << Q_FUNC_INFO << "Device isn't opened!";
        return;
    }
    if (m_driver->isStarted())
        return;
    if (receiverCount != 1)
        qWarning() << Q_FUNC_INFO << "receiverCount isn't equals 1!" << "Value:" << receiverCount
                   << "Will use value 1.";
    if (sampleRateId < 0 || sampleRateId >= SAMPLE_RATES.size()) {
        qWarning() << Q_FUNC_INFO << "sampleRateId isn't valid value:" << sampleRateId
                   << "max valid value:" << SAMPLE_RATES.size() - 1 << "Will use value 0";
        sampleRateId = 0;
    }
    m_sampleRate = int(SAMPLE_RATES.at(sampleRateId));
    if (!m_driver->open()) {
        qWarning() << Q_FUNC_INFO << "Open driver error!";
        return;
    }
    setReadCalibrations();
    m_dsp->setSrcSampleRate(-1, m_sampleRate);
    m_driver->setSampleRate(QuillonDriver::SampleRate(sampleRateId));
    m_driver->setFreq(m_freq);
    m_driver->setBypass(m_bypass);
    m_driver->setPreamp(m_preamp);
    onFreqCoeff(0);
    QEventLoop loop;
    QTimer::singleShot(StartPauseMs, &loop, &QEventLoop::quit);
    loop.exec();
    m_driver->adcInit();
    m_driver->setStart();
}

bool QuillonControl::isStart() const
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return false;
    }
    return m_driver->isStarted();
}

void QuillonControl::stop()
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    if (m_driver->isStarted())
        m_driver->setStop();
}

void QuillonControl::setParam(const QJsonObject& param)
{
    QMutexLocker lock(&m_lock);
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

QJsonObject QuillonControl::param() const
{
    QMutexLocker lock(&m_lock);
    QJsonObject osc;
    osc.insert(QStringLiteral("0"), m_freq);
    QJsonObject inner;
    inner.insert(quillonParam.at(0), double(m_preamp));
    inner.insert(quillonParam.at(1), osc);
    return inner;
}

void QuillonControl::setFreq(double hz)
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    if (!std::isfinite(hz)) {
        qWarning() << Q_FUNC_INFO << "ignored frequency" << hz;
        return;
    }
    if (qFuzzyCompare(hz, m_freq))
        return;
    m_freq = hz;
    m_driver->setFreq(hz * m_freqFactor);
}

double QuillonControl::freq() const
{
    QMutexLocker lock(&m_lock);
    return m_freq;
}

float QuillonControl::preamp() const
{
    QMutexLocker lock(&m_lock);
    return m_preamp;
}

void QuillonControl::setBypass(bool enable)
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    if (enable == m_bypass)
        return;
    m_bypass = enable;
    m_driver->setBypass(enable);
}

void QuillonControl::setAdcReg(ushort data)
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    m_driver->setAdcReg(data);
}

void QuillonControl::setAdcReset(bool state)
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    m_driver->setAdcReset(state);
}

void QuillonControl::setPreamp(float value)
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    // Indexes 0 to 3 pick from the list; any other index is the top setting.
    const int index = std::isfinite(value) && std::fabs(value) < 1000.0f ? int(value) : -1;
    const float dB = index >= 0 && index <= 3 ? float(ferrowPreamps.at(index)) : MaxPreampDb;
    applyPreamp(dB);
}

void QuillonControl::applyPreamp(float dB)
{
    m_preamp = dB;
    m_driver->setPreamp(dB);
    m_calibration->setPreamp(double(dB));
}

void QuillonControl::onDeltaPreamp(int delta)
{
    QMutexLocker lock(&m_lock);
    if (delta == 0 || !m_driver)
        return;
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
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    const double factor = m_calibration->adminFreqCoeff() * m_calibration->userFreqCoeff();
    if (!std::isfinite(factor))
        return;
    m_freqFactor = factor;
    m_driver->setFreq(m_freqFactor * m_freq);
}

void QuillonControl::setUserPreampCoeff(double value)
{
    m_calibration->setUserPreampCoeff(value);
}

void QuillonControl::setUserFreqCoeff(double value)
{
    m_calibration->setUserFreqCoeff(value);
}

void QuillonControl::setAdminPreampCoeff(double value)
{
    m_calibration->setAdminPreampCoeff(value);
}

void QuillonControl::setAdminFreqCoeff(double value)
{
    m_calibration->setAdminFreqCoeff(value);
}

void QuillonControl::setReadCalibrations()
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    QuillonDriver::Calibrations record;
    const bool read = m_driver->read(record);
    const bool finite = std::isfinite(record.userPreampCoeff) && std::isfinite(record.userFreqCoeff)
                        && std::isfinite(record.adminPreampCoeff) && std::isfinite(record.adminFreqCoeff);
    if (!read || !finite || record.crc != record.computeCrc()) {
        qWarning() << Q_FUNC_INFO << ": Incorrect CRC";
        return;
    }
    m_calibration->setAdminFreqCoeff(record.adminFreqCoeff);
    m_calibration->setAdminPreampCoeff(record.adminPreampCoeff);
    m_calibration->setUserFreqCoeff(record.userFreqCoeff);
    m_calibration->setUserPreampCoeff(record.userPreampCoeff);
}

void QuillonControl::setWriteCalibrations()
{
    QMutexLocker lock(&m_lock);
    if (!m_driver) {
        qWarning() << Q_FUNC_INFO << "pDriver is nullptr!";
        return;
    }
    QuillonDriver::Calibrations record;
    record.userPreampCoeff = m_calibration->userPreampCoeff();
    record.userFreqCoeff = m_calibration->userFreqCoeff();
    record.adminPreampCoeff = m_calibration->adminPreampCoeff();
    record.adminFreqCoeff = m_calibration->adminFreqCoeff();
    record.crc = record.computeCrc();
    m_driver->write(record);
}
