/*
 * Implements the test driver. The constructor reads its behaviour from the family's environment
 * variables, and open and start require setDsp first. start launches a thread that generates
 * blocks for the engine's receive callbacks, pulls transmit blocks and emits telemetry, paced by
 * absolute deadlines. stop, close, a restart and the destructor all end that thread through
 * endStream, which clears the running flag and joins. State-changing calls take hold(), which
 * locks the recursive mutex only with CALL_LOCK. Block counters are atomics shared with the stream
 * thread and logged by stop.
 */
#include "testdriver.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <vector>

#include "calllog.h"
#include "sondrelabstract.h"
#include "testdevicefamily.h"
#include "testdeviceinfo.h"

namespace {

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The amplitude whose power in dB is -120 + 100 * (the clock's phase in its period).
double clockAmplitude(double periodS)
{
    // Example: with a 10 s period and now modulo 10 s at 2.5 s, the phase is 0.25, the level -95
    // dB and the amplitude about 1.8e-5; the level drops back to -120 dB at each period boundary.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const double phase = std::fmod(now, periodS) / periodS;
    return std::pow(10.0, (-120.0 + 100.0 * phase) / 20.0);
}

} // namespace

TestDriver::TestDriver(const SdrDeviceInfoAbstract& info, const TestDeviceFamily& family, QObject* parent)
    : SdrDriverAbstract(parent), m_info(new TestDeviceInfo(info, this)), m_tag(QStringLiteral("driver:") + info.serial())
{
    const QString failOpen = CallLog::env(family.envName("FAIL_OPEN").constData());
    // FAIL_OPEN matches every serial when it is "*", otherwise only serials in its comma-separated
    // list, compared exactly without trimming spaces.
    m_failOpen = failOpen == QLatin1String("*") || failOpen.split(QLatin1Char(',')).contains(info.serial());
    m_stopAfterMs = CallLog::envInt(family.envName("STOP_AFTER_MS").constData(), 0);
    // START_WAIT defaults to "*", so START_WAIT_MS applies to every serial unless START_WAIT names
    // some.
    const QString waitFor = CallLog::env(family.envName("START_WAIT").constData(), QStringLiteral("*"));
    const bool waits = waitFor == QLatin1String("*") || waitFor.split(QLatin1Char(',')).contains(info.serial());
    m_startWaitMs = waits ? CallLog::envInt(family.envName("START_WAIT_MS").constData(), 0) : 0;
    m_closeWaitMs = CallLog::envInt(family.envName("CLOSE_WAIT_MS").constData(), 0);
    m_txWaitMs = CallLog::envInt(family.envName("TX_WAIT_MS").constData(), 0);
    m_callLock = CallLog::envInt(family.envName("CALL_LOCK").constData(), 0) != 0;
    m_toneHz = CallLog::envDouble(family.envName("TONE_HZ").constData(), 10000.0);
    m_toneAmplitude = CallLog::envDouble(family.envName("TONE_AMPLITUDE").constData(), 0.5);
    m_noiseAmplitude = CallLog::envDouble(family.envName("NOISE_AMPLITUDE").constData(), 0.01);
    m_clockLevelS = CallLog::envDouble(family.envName("CLOCK_LEVEL_S").constData(), 0.0);
    // Default oscillator frequencies, into which setParam merges key by key.
    m_param.insert(QStringLiteral("osc"), QJsonObject{{QStringLiteral("0"), 7100000.0}, {QStringLiteral("1"), 14100000.0}});
    log(QStringLiteral("created"));
}

TestDriver::~TestDriver()
{
    // The stream thread uses this object, so it must be joined before the members go.
    endStream();
    log(QStringLiteral("destroyed"));
}

void TestDriver::log(const QString& call, const QString& arguments) const
{
    CallLog::write(m_tag, call, arguments);
}

std::unique_lock<std::recursive_mutex> TestDriver::hold()
{
    // Without CALL_LOCK the lock is returned unowned, so calls do not serialize. The mutex is
    // recursive so that a call reached on the same thread from start's or setTx's local event loop
    // does not deadlock on the lock the waiting call still holds.
    return m_callLock ? std::unique_lock<std::recursive_mutex>(m_calls)
                      : std::unique_lock<std::recursive_mutex>(m_calls, std::defer_lock);
}

bool TestDriver::isTransceiver() const
{
    return m_info->type() == SdrDeviceInfoAbstract::Transceiver;
}

bool TestDriver::open()
{
    log(QStringLiteral("open"), m_failOpen ? QStringLiteral("-> false") : QStringLiteral("-> true"));
    // Also fails when setDsp has not been called, since start needs the engine.
    if (m_failOpen || !m_dsp)
        return false;
    m_open = true;
    return true;
}

bool TestDriver::isOpen() const
{
    return m_open;
}

void TestDriver::close()
{
    const auto calls = hold();
    log(QStringLiteral("close"), QStringLiteral("settings=") + CallLog::settingsOnDisk());
    // This sleep blocks the caller and its events, unlike the waits in start and setTx.
    if (m_closeWaitMs > 0)
        QThread::msleep(static_cast<unsigned long>(m_closeWaitMs));
    endStream();
    m_started = false;
    m_open = false;
}

void TestDriver::setDsp(SondrelAbstract& dsp)
{
    log(QStringLiteral("setDsp"));
    m_dsp = &dsp;
}

void TestDriver::start(int sampleRateId, int receivers)
{
    const auto calls = hold();
    log(QStringLiteral("start"), QStringLiteral("%1 %2").arg(sampleRateId).arg(receivers));
    if (!m_open || !m_dsp)
        return;
    if (m_startWaitMs > 0) {
        // As a network device's start waits for its answers: the calling thread's
        // events go on meanwhile.
        QEventLoop loop;
        QTimer::singleShot(m_startWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
        log(QStringLiteral("start waited"));
        // A close run from the local event loop ends the start here.
        if (!m_open)
            return;
    }
    // Ends the stream of an earlier start; assigning to a still joinable std::thread would call
    // std::terminate.
    endStream();
    const QVector<float> rates = m_info->sampleRates();
    if (rates.isEmpty())
        return;
    // An index outside the list falls back to the first rate: with the default rates, id 1 gives
    // 96000 and id 5 gives 48000.
    const double rate = sampleRateId >= 0 && sampleRateId < rates.size() ? rates.at(sampleRateId) : rates.first();
    m_dsp->setSrcSampleRate(-1, rate);
    if (isTransceiver())
        m_dsp->setTxSampleRate(rates.first());
    m_dsp->open();
    m_running = true;
    // At least one receiver is streamed even when 0 or fewer are asked for.
    m_thread = std::thread(&TestDriver::stream, this, rate, qMax(1, receivers));
    m_started = true;
}

bool TestDriver::isStart() const
{
    return m_started;
}

void TestDriver::stop()
{
    const auto calls = hold();
    log(QStringLiteral("stop"), QStringLiteral("rx_blocks=%1 rx_refused=%2 tx_blocks=%3")
                                    .arg(m_rxBlocks.load())
                                    .arg(m_rxRefused.load())
                                    .arg(m_txBlocks.load()));
    // The thread is joined before the engine is closed, so no callback reaches a closed engine.
    endStream();
    if (m_dsp)
        m_dsp->close();
    m_started = false;
}

void TestDriver::endStream()
{
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

void TestDriver::stream(double rate, int receivers)
{
    using Clock = std::chrono::steady_clock;
    // One block's duration; e.g. 200 samples at 48000 Hz take about 4.17 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(BlockSize / rate));
    const auto began = Clock::now();
    auto next = began;
    auto nextTelemetry = began;
    std::vector<Complex> block(BlockSize);
    std::vector<Complex> scratch(BlockSize);
    std::vector<Complex> tx(BlockSize);
    quint64 n = 0;
    quint32 noise = 12345u;
    // Phase step per sample; e.g. a 10000 Hz tone at 48000 Hz gives about 1.309 rad.
    const double step = 2.0 * M_PI * m_toneHz / rate;

    while (m_running) {
        // Leaves m_running and m_started set; stoped is emitted from the stream thread, and a
        // later endStream still joins it.
        if (m_stopAfterMs > 0 && Clock::now() - began >= std::chrono::milliseconds(m_stopAfterMs)) {
            CallLog::write(m_tag, QStringLiteral("stopped by itself"));
            emit stoped();
            return;
        }
        const double amplitude = m_clockLevelS > 0.0 ? clockAmplitude(m_clockLevelS) : m_toneAmplitude;
        for (int rx = 0; rx < receivers; ++rx) {
            for (int i = 0; i < BlockSize; ++i) {
                // Every receiver in a round uses the same sample index n + i, so all carry the
                // tone in the same phase and differ only in noise.
                const double phase = step * static_cast<double>(n + static_cast<quint64>(i));
                noise = noise * 1664525u + 1013904223u;
                // A 32-bit linear congruential step: its top 24 bits divided by 2^24 give a value
                // in [0, 1), mapped to [-A, A) for noise amplitude A. The fixed seed repeats the
                // same noise on each start.
                const double nr = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 2.0 * m_noiseAmplitude;
                noise = noise * 1664525u + 1013904223u;
                const double ni = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 2.0 * m_noiseAmplitude;
                block[static_cast<size_t>(i)].re = amplitude * std::cos(phase) + nr;
                block[static_cast<size_t>(i)].im = amplitude * std::sin(phase) + ni;
            }
            // The engine may refuse a block; refused blocks are counted, not retried.
            if (m_dsp->callbackRx(block.data(), scratch.data(), BlockSize, rx))
                ++m_rxBlocks;
            else
                ++m_rxRefused;
        }
        n += BlockSize;

        if (isTransceiver()) {
            // Pulls one transmit block from the engine into tx, passing no input block.
            m_dsp->callbackTx(nullptr, tx.data(), BlockSize, 0);
            ++m_txBlocks;
            if (m_txOn && Clock::now() >= nextTelemetry) {
                double power = 0.0;
                for (const Complex& s : tx)
                    power += s.re * s.re + s.im * s.im;
                // Mean power times 100 times the drive: a mean |s|^2 of 0.25 at drive 0.5 reports
                // 12.5.
                power = power / BlockSize * 100.0 * static_cast<double>(m_drive.load());
                emit txPowerChanged(static_cast<float>(power));
                emit txSwrChanged(1.5f);
                emit sdrTempChanged(41.5f);
                emit sdrSupplyVoltage(13.8f);
                nextTelemetry = Clock::now() + std::chrono::milliseconds(100);
            }
        }

        // Deadlines advance from the start time rather than from each wake-up, so sleep overshoot
        // does not accumulate.
        next += period;
        const auto now = Clock::now();
        if (next < now - std::chrono::milliseconds(100))
            next = now; // fell far behind (a debugger, a loaded machine): do not burst
        std::this_thread::sleep_until(next);
    }
}

void TestDriver::setParam(const QJsonObject& param)
{
    const auto calls = hold();
    log(QStringLiteral("setParam"), compact(param));
    // Only the member named after the device's model is used; anything else in param is ignored.
    const QJsonValue inner = param.value(m_info->model());
    if (!inner.isObject())
        return;
    const QJsonObject settings = inner.toObject();
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        // osc is merged key by key: {"osc":{"1":14200000}} changes key "1" and keeps "0" at
        // 7100000, while any other key replaces its value whole.
        if (it.key() == QLatin1String("osc") && it.value().isObject()) {
            QJsonObject osc = m_param.value(QStringLiteral("osc")).toObject();
            const QJsonObject update = it.value().toObject();
            for (auto o = update.begin(); o != update.end(); ++o)
                osc.insert(o.key(), o.value());
            m_param.insert(QStringLiteral("osc"), osc);
        } else {
            m_param.insert(it.key(), it.value());
        }
    }
}

QJsonObject TestDriver::param() const
{
    // Reads without hold(), so it never waits for a call that holds the lock.
    log(QStringLiteral("param"));
    return m_param;
}

void TestDriver::setCwParam(const SdrDriverAbstract::CwParam& param)
{
    const auto calls = hold();
    log(QStringLiteral("setCwParam"), QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                                          .arg(flag(param.enable), flag(param.breakIn), flag(param.iambic),
                                              flag(param.reversePaddle))
                                          .arg(param.breakInTimeout)
                                          .arg(param.wpm)
                                          .arg(param.pitch)
                                          .arg(param.front)
                                          .arg(param.width));
}

SdrDeviceInfoAbstract* TestDriver::info() const
{
    return m_info;
}

bool TestDriver::setTx(quint8 tx, bool on, double freq)
{
    const auto calls = hold();
    log(QStringLiteral("setTx"), QStringLiteral("%1 %2 %3").arg(tx).arg(flag(on)).arg(freq, 0, 'f', 1));
    // Only transceivers accept, and only for tx 0 or 1.
    if (!isTransceiver() || tx > 1)
        return false;
    // Set before the wait, so the stream thread starts telemetry during it.
    m_txOn = on;
    if (m_txWaitMs > 0) {
        // As a transceiver waits for its device's answer: the caller's events go on.
        QEventLoop loop;
        QTimer::singleShot(m_txWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
        log(QStringLiteral("setTx waited"));
    }
    return true;
}

bool TestDriver::setTxTone(quint8 tx, bool on, double freq)
{
    const auto calls = hold();
    log(QStringLiteral("setTxTone"), QStringLiteral("%1 %2 %3").arg(tx).arg(flag(on)).arg(freq, 0, 'f', 1));
    if (!isTransceiver() || tx > 1)
        return false;
    m_txOn = on;
    return true;
}

void TestDriver::setDrive(quint8 tx, float level)
{
    const auto calls = hold();
    log(QStringLiteral("setDrive"), QStringLiteral("%1 %2").arg(tx).arg(static_cast<double>(level)));
    // Accepted for any tx and any device type; the value only scales the reported transmit power.
    m_drive = level;
}

void TestDriver::setCwKeyer(bool key)
{
    const auto calls = hold();
    log(QStringLiteral("setCwKeyer"), flag(key));
}

void TestDriver::setCwDashDot(bool dash, bool dot)
{
    const auto calls = hold();
    log(QStringLiteral("setCwDashDot"), flag(dash) + QLatin1Char(' ') + flag(dot));
}
