/*
 * FerrowControl keeps one FerrowDDC receiver's settings and forwards each change to the current
 * FerrowDriver, if there is one, so values set while no driver exists are only stored. Every open
 * builds a new driver and replaces the old one. start chooses the sample rate, gives it to the
 * DSP, starts the driver, waits for the receiver to settle and then sends the stored settings
 * again. m_stateLock guards the fields and the driver pointer. m_callLock serialises open, start,
 * stop and information, and close takes it only after aborting the driver, so a waiting command
 * returns first.
 */
#include "ferrowcontrol.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonValue>
#include <QTimer>

#include <cmath>

#include "ferrowdevice.h"
#include "ferrowdriver.h"
#include "ferrowtables.h"
#include "sdrdeviceinfo.h"
#include "sondrelabstract.h"

namespace {
// Pause between starting the driver and sending the stored settings again.
constexpr int settleMs = 20;
// Upper tuning limit; oscHigh keeps a centre frequency half the sample rate below it.
constexpr double topFrequency = 800000000.0;
}

const QString FerrowControl::m_model = QStringLiteral("FerrowDDC");
const QStringList FerrowControl::ferrowDDCParam = {
    QStringLiteral("preamp"), QStringLiteral("osc"), QStringLiteral("lpf"), QStringLiteral("pll"),
    QStringLiteral("extCtrl_rx"), QStringLiteral("extCtrl_tx"), QStringLiteral("front_end")};

FerrowControl::FerrowControl(const Receiver& receiver, QObject* parent)
    : SdrDriverAbstract(parent)
    , m_receiver(receiver)
    , m_info(new SdrDeviceInfo(receiver.model, SdrDeviceInfoAbstract::Receiver, receiver.serial,
                               receiver.address, receiver.port, 2, ferrowSampleRates, ferrowPreamps, this))
{
}

// A facade destroyed while started sends no Stop: its command layer is closed first.
FerrowControl::~FerrowControl()
{
    if (m_driver) {
        m_driver->abort();
        m_driver->close();
        delete m_driver;
    }
}

bool FerrowControl::open()
{
    QMutexLocker call(&m_callLock);
    // The new driver is built before any lock is taken; only the pointer swap runs under the state
    // lock.
    auto* driver = new FerrowDriver(m_dsp);
    FerrowDriver* previous = nullptr;
    {
        QMutexLocker state(&m_stateLock);
        previous = m_driver;
        m_driver = driver;
        m_opened = false;
    }
    // After the swap no setter can reach the old driver, so it is deleted without holding the
    // state lock.
    delete previous;
    // Opened without the state lock, so settings are not blocked; a setting made meanwhile goes to
    // the driver that is still opening.
    const bool opened = driver->open(m_receiver.address, m_receiver.port);
    QMutexLocker state(&m_stateLock);
    m_opened = opened;
    return opened;
}

bool FerrowControl::isOpen() const
{
    QMutexLocker state(&m_stateLock);
    return m_opened;
}

void FerrowControl::close()
{
    FerrowDriver* driver = nullptr;
    {
        QMutexLocker state(&m_stateLock);
        m_opened = false;
        driver = m_driver;
        // Ends a command that a start or stop in another thread waits for.
        if (driver)
            driver->abort();
    }
    // Waits until any start or stop in progress has returned from its aborted command before
    // closing the driver.
    QMutexLocker call(&m_callLock);
    if (driver)
        driver->close();
}

void FerrowControl::setDsp(SondrelAbstract& dsp)
{
    QMutexLocker state(&m_stateLock);
    m_dsp = &dsp;
}

void FerrowControl::start(int sampleRateId, int receivers)
{
    QMutexLocker call(&m_callLock);
    FerrowDriver* driver = nullptr;
    bool lpf = true;
    int rateIndex = 0;
    {
        QMutexLocker state(&m_stateLock);
        // The stored index is also what oscLow and oscHigh read when they clamp frequencies.
        m_rateIndex = ferrowRateIndex(sampleRateId);
        rateIndex = m_rateIndex;
        if (m_dsp)
            m_dsp->setSrcSampleRate(-1, ferrowSampleRates[m_rateIndex]);
        driver = m_driver;
        lpf = m_lpf;
    }
    if (driver) {
        // The filter state is sent right after Start; the stored settings follow the settle wait.
        driver->Start(rateIndex, receivers);
        driver->setLpf(lpf);
    }
    // m_callLock is recursive, so a call that this thread's events lead into during the wait can
    // take it again.
    localWait(settleMs);
    applyStoredSettings();
    QMutexLocker state(&m_stateLock);
    m_started = true;
}

// The calling thread keeps serving its events while the receiver settles.
void FerrowControl::localWait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void FerrowControl::applyStoredSettings()
{
    QMutexLocker state(&m_stateLock);
    if (!m_driver)
        return;
    // The attenuator is the inverse of the preamp flag: attenuator on sends 0.
    m_driver->setPreamp(m_attenuator ? 0 : 1);
    m_driver->setFreq(0, m_frequency[0]);
    m_driver->setFreq(1, m_frequency[1]);
    m_driver->setExtCtrl(m_extCtrl);
    m_driver->setFrontEnd(m_frontEnd);
}

bool FerrowControl::isStart() const
{
    QMutexLocker state(&m_stateLock);
    return m_started;
}

void FerrowControl::stop()
{
    QMutexLocker call(&m_callLock);
    FerrowDriver* driver = nullptr;
    {
        QMutexLocker state(&m_stateLock);
        driver = m_driver;
    }
    if (driver)
        driver->Stop();
    QMutexLocker state(&m_stateLock);
    m_started = false;
}

void FerrowControl::setParam(const QJsonObject& param)
{
    // Settings must sit under the model key, as in {"FerrowDDC": {"preamp": 1, "osc": {"0":
    // 7.1e6}}}; any other shape is rejected.
    if (!param.value(m_model).isObject()) {
        qWarning() << Q_FUNC_INFO << 99 << "Get jsonObject is error format";
        return;
    }
    const QJsonObject object = param.value(m_model).toObject();
    if (object.isEmpty())
        return;
    if (object.contains(QLatin1String("preamp")))
        setAttenuator(object.value(QLatin1String("preamp")).toInt() == 0);
    if (object.contains(QLatin1String("osc"))) {
        const QJsonObject osc = object.value(QLatin1String("osc")).toObject();
        for (int receiver = 0; receiver < 2; ++receiver) {
            const QString key = QString::number(receiver);
            if (osc.contains(key))
                setFrequency(receiver, osc.value(key).toDouble());
        }
    }
    if (object.contains(QLatin1String("lpf")))
        setLpf(object.value(QLatin1String("lpf")).toBool());
    // pll is only stored and reported by param; nothing here sends it to the driver.
    if (object.contains(QLatin1String("pll"))) {
        QMutexLocker state(&m_stateLock);
        m_pll = object.value(QLatin1String("pll")).toBool();
    }
    if (object.contains(QLatin1String("extCtrl_rx")))
        setExtCtrl(static_cast<quint8>(object.value(QLatin1String("extCtrl_rx")).toInt() & 0x7F));
    if (object.contains(QLatin1String("front_end"))) {
        const auto value = static_cast<quint16>(object.value(QLatin1String("front_end")).toInt());
        {
            QMutexLocker state(&m_stateLock);
            m_frontEnd = value;
        }
        // setFrontEnd neither stores the value nor skips repeats, so it is stored just above and
        // sent every time.
        setFrontEnd(value);
    }
}

QJsonObject FerrowControl::param() const
{
    QMutexLocker state(&m_stateLock);
    QJsonObject osc;
    osc.insert(QStringLiteral("0"), m_frequency[0]);
    osc.insert(QStringLiteral("1"), m_frequency[1]);
    QJsonObject object;
    object.insert(QStringLiteral("preamp"), m_attenuator ? 0 : 1);
    object.insert(QStringLiteral("osc"), osc);
    object.insert(QStringLiteral("lpf"), m_lpf);
    object.insert(QStringLiteral("pll"), m_pll);
    object.insert(QStringLiteral("extCtrl_rx"), static_cast<int>(m_extCtrl));
    return object;
}

SdrDeviceInfoAbstract* FerrowControl::info() const
{
    return m_info;
}

void FerrowControl::setAttenuator(bool on)
{
    QMutexLocker state(&m_stateLock);
    if (on == m_attenuator)
        return;
    m_attenuator = on;
    if (m_driver)
        m_driver->setPreamp(on ? 0 : 1);
}

void FerrowControl::setLpf(bool on)
{
    QMutexLocker state(&m_stateLock);
    if (on == m_lpf)
        return;
    m_lpf = on;
    if (m_driver)
        m_driver->setLpf(on);
}

void FerrowControl::setExtCtrl(quint8 value)
{
    if (value & 0x80) {
        qWarning() << Q_FUNC_INFO << "Error value ExtCtrl:" << static_cast<int>(value);
        return;
    }
    QMutexLocker state(&m_stateLock);
    if (value == m_extCtrl)
        return;
    m_extCtrl = value;
    if (m_driver)
        m_driver->setExtCtrl(value);
}

void FerrowControl::setFrontEnd(quint16 value)
{
    QMutexLocker state(&m_stateLock);
    if (m_driver)
        m_driver->setFrontEnd(value);
}

// Takes no lock; setFrequency calls it with the state lock held.
double FerrowControl::oscLow() const
{
    return ferrowSampleRates[m_rateIndex] * 0.5;
}

double FerrowControl::oscHigh() const
{
    return topFrequency - ferrowSampleRates[m_rateIndex] * 0.5;
}

void FerrowControl::setFrequency(int receiver, double freq)
{
    if (receiver != 0 && receiver != 1)
        return;
    if (!std::isfinite(freq)) {
        qWarning() << Q_FUNC_INFO << "Refused frequency" << freq << "for receiver" << receiver;
        return;
    }
    QMutexLocker state(&m_stateLock);
    // Clamped to [R/2, 800 MHz − R/2] for the current sample rate R.
    const double f = std::max(std::min(freq, oscHigh()), oscLow());
    const double old = m_frequency[receiver];
    // Relative equality within one part in 10^12. For example, an old value of 100e6 and a new one
    // of 100e6 + 1e-5 give 1e7 ≤ 1e8, so they count as already set. When the old value is 0, only
    // an exact 0 matches.
    if (std::abs(old - f) * 1e12 <= std::min(std::abs(old), std::abs(f))) {
        qWarning() << Q_FUNC_INFO << "Get freq" << f << "already set for receiver" << receiver << "my freq" << old;
        return;
    }
    m_frequency[receiver] = f;
    if (m_driver)
        m_driver->setFreq(static_cast<unsigned>(receiver), f);
}

FerrowInformation FerrowControl::information(bool& ok)
{
    ok = false;
    FerrowInformation result;
    // Holds the call lock, so the information request does not interleave with a start or stop
    // command.
    QMutexLocker call(&m_callLock);
    FerrowDriver* driver = nullptr;
    {
        QMutexLocker state(&m_stateLock);
        driver = m_driver;
    }
    FerrowInfoRecord record{};
    // ok stays false and the result empty when there is no driver, it is not open, or the record
    // cannot be read.
    if (!driver || !driver->isOpen() || !driver->information(&record))
        return result;
    ok = true;
    const auto* r = reinterpret_cast<const char*>(record.data());
    result.model = m_model;
    result.serial = m_receiver.serial;
    result.head = QByteArray(r, 12);
    result.middle = QByteArray(r + 16, 4);
    result.tail = QByteArray(r + 28, 8);
    const quint32 number = FerrowWire::u32(record.data() + 20);
    // Bytes 24 and 25 each become two lowercase hex digits, then the 32-bit number from byte 20
    // becomes five decimal digits. For example, 0x0A, 0x03 and 42 give "KRV010a0300042".
    result.serialText = QStringLiteral("KRV01%1%2%3")
                            .arg(record[24], 2, 16, QLatin1Char('0'))
                            .arg(record[25], 2, 16, QLatin1Char('0'))
                            .arg(number, 5, 10, QLatin1Char('0'));
    return result;
}

FerrowDriver* FerrowControl::driver() const
{
    QMutexLocker state(&m_stateLock);
    return m_driver;
}
