/*
 * Adapts the host's generic SDR driver interface to one transceiver model, keeping the host-facing
 * setting (preamp, two receive frequencies, band filter, external-control bytes, sample rate) and
 * forwarding each change to a TransceiverControl made on every open. setDsp must come before open,
 * which refuses without a DSP engine. start configures the engine, sample rate and receiver count,
 * starts the control and then resends the kept setting. A count of starts and of stops lets start
 * notice a stop or newer start that ran inside one of its waits. The control's telemetry and its
 * own stops reach the host through connections kept so they can be dropped on close or reopen.
 */
#include "transceiverdriver.h"

#include <QDebug>
#include <QJsonObject>
#include <QThread>

#include <cmath>

#include "cwparam.h"
#include "modelprofile.h"
#include "sdrdeviceinfo.h"
#include "sondrelabstract.h"
#include "status.h"
#include "transceivercontrol.h"

// setParam reads its settings only from the object stored under this key.
const QString TransceiverDriver::m_model = QString::fromLatin1(ModelProfile::model);

namespace {

// Warning lines begin with the signature of the model's own driver class.
QByteArray signature(const char* pattern)
{
    // The pattern's %1 becomes the model's driver class name, so "virtual void %1::stop()" turns
    // into that class's stop signature.
    return QString::fromLatin1(pattern).arg(QLatin1String(ModelProfile::driverClass)).toLatin1();
}

QVector<float> sampleRatesList()
{
    // The model's rates, copied into the float vector the device info takes.
    return QVector<float>(ModelProfile::sampleRates.begin(), ModelProfile::sampleRates.end());
}

QVector<int> preamps()
{
    return QVector<int>(ModelProfile::preamps.begin(), ModelProfile::preamps.end());
}

} // namespace

// The device info copies the discovered device's identity and adds the model's receiver count,
// sample rates and preamps; it is parented to the driver.
TransceiverDriver::TransceiverDriver(const SdrDeviceInfoAbstract& info, QObject* parent)
    : SdrDriverAbstract(parent)
    , m_info(new SdrDeviceInfo(info.model(), info.type(), info.serial(), info.address(), info.port(),
                               ModelProfile::rxCount, sampleRatesList(), preamps(), this))
{
}

TransceiverDriver::~TransceiverDriver()
{
    if (m_control && m_control->isOpen())
        m_control->close();
}

// Every status is stored, Ok included, so m_status always holds the outcome of the latest reported
// call; only a failure is written out.
void TransceiverDriver::warnStatus(const char* function, int line, int status)
{
    m_status = status;
    if (status != Ok)
        qWarning() << signature(function).constData() << line << "Error status driver. Code:" << status;
}

void TransceiverDriver::setDsp(SondrelAbstract& dsp)
{
    const Lock lock(m_callLock);
    m_dsp = &dsp;
}

bool TransceiverDriver::open()
{
    const Lock lock(m_callLock);
    if (!m_dsp) {
        qWarning() << signature("virtual bool %1::open()").constData() << __LINE__ << "Error open driver without DSP";
        m_open = false;
        return false;
    }
    // A reopen first drops the old control's connections and closes it, so its signals no longer
    // reach the host.
    if (m_control && m_control->isOpen()) {
        disconnectTelemetry();
        m_control->close();
    }
    // The connections are made before the link opens, and m_status then holds open's result.
    m_control = new TransceiverControl(m_dsp, this);
    connectTelemetry();
    m_status = m_control->open(m_info->address(), m_info->port());
    if (m_status != Ok) {
        qWarning() << signature("virtual bool %1::open()").constData() << __LINE__
                   << "Error open driver. Error code:" << m_status;
        if (m_status == BindFailed) {
            // The link binds the device's control port number on this machine; a
            // second device on the same port, or another program, holds it already.
            qWarning() << signature("virtual bool %1::open()").constData() << __LINE__ << "Device"
                       << m_info->serial() << "at" << m_info->address().toString() << "can not be opened: local port"
                       << m_info->port() << "is in use by another device or program";
        }
        m_open = false;
        return false;
    }
    m_open = true;
    return true;
}

bool TransceiverDriver::isOpen() const
{
    return m_open;
}

void TransceiverDriver::close()
{
    const Lock lock(m_callLock);
    // The driver counts as closed even when there is no control or its close fails.
    m_open = false;
    if (!m_control)
        return;
    const int status = m_control->close();
    // Connections are dropped only after close returns, so signals the control emits while closing
    // still reach the host.
    disconnectTelemetry();
    warnStatus("virtual void %1::close()", __LINE__, status);
}

void TransceiverDriver::connectTelemetry()
{
    // Member-pointer connects: they convert the control's doubles to the floats of
    // the driver's signals (a string connect would refuse the pair at run time).
    m_telemetry = {
        connect(m_control, &TransceiverControl::sPower, this, &SdrDriverAbstract::txPowerChanged),
        connect(m_control, &TransceiverControl::sSwr, this, &SdrDriverAbstract::txSwrChanged),
        connect(m_control, &TransceiverControl::sTemperature, this, &SdrDriverAbstract::sdrTempChanged),
        connect(m_control, &TransceiverControl::sUpit, this, &SdrDriverAbstract::sdrSupplyVoltage),
        // A stream that ended by itself (a silent device) is a stopped device to the host,
        // which then closes its client instead of leaving it listening to silence.
        connect(m_control, &TransceiverControl::forceStop, this, &SdrDriverAbstract::stoped),
    };
}

void TransceiverDriver::disconnectTelemetry()
{
    for (const QMetaObject::Connection& c : qAsConst(m_telemetry))
        disconnect(c);
    m_telemetry.clear();
}

bool TransceiverDriver::startInterrupted(quint64 startId, quint64 stops) const
{
    // True when a newer start began or a stop ran; e.g. a start with id 5 and stops 2 sees stops
    // become 3 after a stop run in a nested event loop.
    return m_starts != startId || m_stops != stops;
}

void TransceiverDriver::start(int sampleRateId, int receivers)
{
    const Lock lock(m_callLock);
    if (!m_open || !m_control)
        return;
    // An out-of-range id such as -1 or the list's size falls back to the first rate.
    if (sampleRateId < 0 || sampleRateId >= int(ModelProfile::sampleRates.size()))
        sampleRateId = 0;
    const quint64 startId = ++m_starts;
    const quint64 stops = m_stops;

    // The engine's receive rate follows the chosen id while its transmit rate is always the first
    // listed rate; it is opened before the device starts.
    if (m_dsp) {
        m_dsp->setSrcSampleRate(-1, ModelProfile::sampleRates[size_t(sampleRateId)]);
        m_dsp->setTxSampleRate(ModelProfile::sampleRates[0]);
        m_dsp->open();
    }
    // Set before anything is sent, since oscLow and oscHigh derive the frequency limits from it.
    m_rateId = sampleRateId;
    warnStatus("virtual void %1::start(int, int)", __LINE__, m_control->setSampleRate(uint(sampleRateId)));
    warnStatus("virtual void %1::start(int, int)", __LINE__, m_control->setReceivers(uint(receivers)));
    const int started = m_control->start();
    // The control's start may wait on the device, so interruption is checked only after it
    // returns, and an interrupted start reports no status.
    if (startInterrupted(startId, stops)) {
        // A stop came while the device was being started; unless a newer start runs,
        // the engine this start opened is closed again.
        if (m_starts == startId && m_dsp && !m_control->isStart())
            m_dsp->close();
        return;
    }
    warnStatus("virtual void %1::start(int, int)", __LINE__, started);
    if (started != Ok)
        return;

    // The kept setting is sent again once the stream runs, in the order below.
    setExtCtrl(quint8(m_extCtrlRx), quint8(m_extCtrlTx));
    // The band filter the driver reports is the one the device gets.
    m_control->setRxLpf(m_lpf);
    if constexpr (!TransceiverControl::revisionB) {
        QThread::msleep(20); // the first revision needs the pause; no nested event loop here
        if (startInterrupted(startId, stops))
            return;
    }
    m_control->setPreamp(uint(m_preamp));
    // Monitoring of transmitter 0 is switched on at full volume on every start.
    m_control->setMonEnable(0, true);
    m_control->setMonVolume(0, 1.0);
    warnStatus("virtual void %1::start(int, int)", __LINE__, m_control->setRxFrequency(0, m_frequency[0]));
    warnStatus("virtual void %1::start(int, int)", __LINE__, m_control->setRxFrequency(1, m_frequency[1]));
    // A stop that came during these calls leaves the driver marked as stopped.
    if (!startInterrupted(startId, stops))
        m_started = true;
}

bool TransceiverDriver::isStart() const
{
    return m_started;
}

void TransceiverDriver::stop()
{
    const Lock lock(m_callLock);
    if (!m_control)
        return;
    // Counted before the control is stopped, so a start resumed inside stop's waits already sees
    // it.
    ++m_stops;
    warnStatus("virtual void %1::stop()", __LINE__, m_control->stop());
    m_started = false;
}

void TransceiverDriver::setParam(const QJsonObject& param)
{
    const Lock lock(m_callLock);
    // Without an object under the model key nothing changes, not even the external-control
    // outputs.
    if (!param.value(m_model).isObject()) {
        qWarning() << signature("virtual void %1::setParam(const QJsonObject&)").constData() << __LINE__
                   << "Get jsonObject is error format";
        return;
    }
    // Even an empty object ends with the external-control outputs sent below.
    const QJsonObject inner = param.value(m_model).toObject();
    // Each key is optional; preamp and lpf go through their setters, which skip unchanged values.
    if (inner.contains(QLatin1String("preamp")))
        setAttenuator(inner.value(QLatin1String("preamp")).toInt());
    if (inner.contains(QLatin1String("osc"))) {
        const QJsonObject osc = inner.value(QLatin1String("osc")).toObject();
        if (osc.contains(QLatin1String("0")))
            setFrequency(0, osc.value(QLatin1String("0")).toDouble());
        if (osc.contains(QLatin1String("1")))
            setFrequency(1, osc.value(QLatin1String("1")).toDouble());
    }
    if (inner.contains(QLatin1String("pa_key"))) {
        m_paKey = inner.value(QLatin1String("pa_key")).toBool();
        if (m_control)
            m_control->setPa(0, m_paKey);
    }
    if (inner.contains(QLatin1String("lpf")))
        setLpf(inner.value(QLatin1String("lpf")).toBool());
    if (inner.contains(QLatin1String("pll")))
        m_pll = inner.value(QLatin1String("pll")).toBool();
    // Only the low byte is kept, e.g. 0x1FF becomes 0xFF.
    if (inner.contains(QLatin1String("extCtrl_rx")))
        m_extCtrlRx = inner.value(QLatin1String("extCtrl_rx")).toInt() & 0xFF;
    if (inner.contains(QLatin1String("extCtrl_tx")))
        m_extCtrlTx = inner.value(QLatin1String("extCtrl_tx")).toInt() & 0xFF;
    setExtCtrl(quint8(m_extCtrlRx), quint8(m_extCtrlTx));
}

QJsonObject TransceiverDriver::param() const
{
    const Lock lock(m_callLock);
    // The frequencies come back under the keys "0" and "1", the same shape setParam reads under
    // "osc".
    return QJsonObject {
        {QStringLiteral("preamp"), m_preamp},
        {QStringLiteral("osc"), QJsonObject {{QStringLiteral("0"), m_frequency[0]}, {QStringLiteral("1"), m_frequency[1]}}},
        {QStringLiteral("lpf"), m_lpf},
        {QStringLiteral("pll"), m_pll},
        {QStringLiteral("extCtrl_rx"), m_extCtrlRx},
        {QStringLiteral("extCtrl_tx"), m_extCtrlTx},
    };
}

void TransceiverDriver::setAttenuator(int preamp)
{
    if (preamp == m_preamp)
        return;
    // Out-of-range values are clamped, e.g. 7 becomes 3 and -2 becomes 0; the check above compares
    // the unclamped value.
    m_preamp = qBound(0, preamp, 3);
    if (m_control)
        warnStatus("void %1::setAttenuator(int)", __LINE__, m_control->setPreamp(uint(m_preamp)));
}

void TransceiverDriver::setLpf(bool on)
{
    // An unchanged filter setting is not sent again.
    if (on == m_lpf)
        return;
    m_lpf = on;
    if (m_control)
        warnStatus("void %1::setLpf(bool)", __LINE__, m_control->setRxLpf(on));
}

double TransceiverDriver::oscLow() const
{
    // Half the current sample rate; with a rate of 96000 the limits would be 48000 and 799952000
    // Hz.
    return ModelProfile::sampleRates[size_t(m_rateId)] / 2.0;
}

double TransceiverDriver::oscHigh() const
{
    return 800000000.0 - oscLow();
}

void TransceiverDriver::setFrequency(int rx, double hz)
{
    if (rx < 0 || rx > 1)
        return;
    // NaN or infinity is dropped before clamping, as min and max would pass a NaN through.
    if (!std::isfinite(hz)) {
        qWarning() << signature("void %1::setFrequency(int, double)").constData() << __LINE__
                   << "Dropped a frequency that is not a number for receiver" << rx;
        return;
    }
    // Clamped into the range from oscLow to oscHigh for the current rate.
    const double clamped = std::max(std::min(hz, oscHigh()), oscLow());
    double& kept = m_frequency[size_t(rx)];
    // Values within one part in 10^12 count as equal: 7e6 and 7e6 + 1e-6 differ by 1e-6, and 1e-6
    // × 1e12 = 1e6 ≤ 7e6; two zeros also count as equal.
    if (std::abs(clamped - kept) * 1e12 <= std::min(std::abs(clamped), std::abs(kept))) {
        qWarning() << signature("void %1::setFrequency(int, double)").constData() << __LINE__ << "Get freq" << clamped
                   << "already set for receiver" << rx << "my freq" << kept;
        return;
    }
    kept = clamped;
    if (m_control)
        warnStatus("void %1::setFrequency(int, double)", __LINE__, m_control->setRxFrequency(uint(rx), clamped));
}

void TransceiverDriver::setExtCtrl(quint8 rx, quint8 tx)
{
    if (!m_control)
        return;
    // Only index 0 of each side is set; per the control's own comments, its setters keep the value
    // even before the link opens.
    m_control->setRxExtCtrl(0, rx);
    m_control->setTxExtCtrl(0, tx);
}

void TransceiverDriver::setCwParam(const SdrDriverAbstract::CwParam& param)
{
    const Lock lock(m_callLock);
    if (!m_control)
        return;
    CWPARAM record;
    // The host's bools become 0 or 1 in the record; the remaining fields are copied unchanged.
    record.enable = param.enable ? 1 : 0;
    record.iambic = param.iambic ? 1 : 0;
    record.reversePaddle = param.reversePaddle ? 1 : 0;
    record.breakIn = param.breakIn ? 1 : 0;
    record.breakInTimeout = param.breakInTimeout;
    record.wpm = param.wpm;
    record.pitch = param.pitch;
    record.front = param.front;
    record.width = param.width;
    m_control->setCwParam(record);
}

SdrDeviceInfoAbstract* TransceiverDriver::info() const
{
    return m_info;
}

bool TransceiverDriver::switchTransmitter(quint8 tx, bool on, double freq, bool tone)
{
    // Only transmitters 0 and 1 exist, and this check runs before the lock is taken.
    if (tx > 1)
        return false;
    const Lock lock(m_callLock);
    if (!m_control)
        return false;
    // In the second revision the transmit output is set to 1 before every switch.
    if constexpr (TransceiverControl::revisionB)
        m_control->setTxOutput(1);
    // The frequency is set before the mode switch, and the status of the switch alone decides the
    // result.
    m_control->setTxFrequency(tx, freq);
    const int status = tone ? m_control->setTrxToneMode(tx, on) : m_control->setTrxMode(tx, on);
    // The warning names whichever host call asked for the switch, setTx or setTxTone.
    if (tone)
        warnStatus("virtual bool %1::setTxTone(quint8, bool, double)", __LINE__, status);
    else
        warnStatus("virtual bool %1::setTx(quint8, bool, double)", __LINE__, status);
    return status == Ok;
}

bool TransceiverDriver::setTx(quint8 tx, bool on, double freq)
{
    return switchTransmitter(tx, on, freq, false);
}

bool TransceiverDriver::setTxTone(quint8 tx, bool on, double freq)
{
    return switchTransmitter(tx, on, freq, true);
}

void TransceiverDriver::setDrive(quint8 tx, float level)
{
    const Lock lock(m_callLock);
    // The transmitter index is passed on unchecked, with the level widened to double.
    if (m_control)
        warnStatus("virtual void %1::setDrive(quint8, float)", __LINE__, m_control->setDrive(tx, double(level)));
}

void TransceiverDriver::setCwKeyer(bool key)
{
    const Lock lock(m_callLock);
    if (m_control)
        m_control->setKeyer(key);
}

void TransceiverDriver::setCwDashDot(bool dash, bool dot)
{
    const Lock lock(m_callLock);
    // Dash and dot go together to the control's two-argument keyer.
    if (m_control)
        m_control->setKeyer(dash, dot);
}
