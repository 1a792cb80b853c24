#include "transceivercontrol.h"

#include <QDebug>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <cmath>

#include "keldhdr.h"
#include "sensor.h"
#include "sondrelabstract.h"
#include "status.h"
#include "stream.h"
#include "updater.h"

namespace {

// A switch-off the device may have missed goes out again this often.
constexpr int offRepeatMs = 1000;
// The link has sent a request for the last time and given up on it well before this.
constexpr int offCheckMs = 250;

} // namespace

TransceiverControl::TransceiverControl(SondrelAbstract* dsp, QObject* parent)
    : TransceiverAbstract(parent)
    , m_dsp(dsp)
    , m_device(new Device)
    , m_stream(new Stream(dsp))
    , m_updater(new Updater(m_device))
    , m_address(QString::fromLatin1(ModelProfile::defaultAddress))
    , m_calibration(Protocol::defaultCalibration)
    , m_offRepeatTimer(new QTimer(this))
    , m_offCheckTimer(new QTimer(this))
{
    m_offRepeatTimer->setInterval(offRepeatMs);
    connect(m_offRepeatTimer, &QTimer::timeout, this, &TransceiverControl::repeatSwitchOffs);
    m_offCheckTimer->setSingleShot(true);
    m_offCheckTimer->setInterval(offCheckMs);
    connect(m_offCheckTimer, &QTimer::timeout, this, &TransceiverControl::collectSwitchOffs);
    m_cwParam.enable = 1;
    m_cwParam.iambic = 1;
    m_cwParam.breakInTimeout = 10;
    m_cwParam.wpm = 30;
    m_cwParam.pitch = 700;
    m_cwParam.front = 7;
    m_cwParam.width = 60;

    Sensor* sensor = m_stream->sensorsObject();
    connect(sensor, &Sensor::sPower, this, &TransceiverControl::sPower);
    connect(sensor, &Sensor::sSwr, this, &TransceiverControl::sSwr);
    connect(sensor, &Sensor::sTemperature, this, &TransceiverControl::sTemperature);
    connect(sensor, &Sensor::sUpit, this, &TransceiverControl::sUpit);
    connect(m_stream, &Stream::forceClose, this, &TransceiverControl::forceStop);
    connect(m_updater, &Updater::firmware, this, &TransceiverAbstract::firmware);
    connect(m_updater, &Updater::firmwareDone, this, &TransceiverAbstract::firmwareDone);
    connect(m_updater, &Updater::firmwareFailure, this, &TransceiverAbstract::firmwareFailure);
}

TransceiverControl::~TransceiverControl()
{
    endOffRepeats(); // no repeat runs in a nested event loop of the close below
    // A running update uses the link from its own thread: it ends before the link closes.
    m_updater->wait();
    if (m_stream->isOpen())
        m_stream->close();
    if (m_device->isOpen())
        m_device->close();
    delete m_updater;
    delete m_stream;
    delete m_device;
}

int TransceiverControl::open(const QHostAddress& address, quint16 port)
{
    const Lock lock(m_callLock);
    m_address = address;
    m_port = port;
    return m_device->open(m_address, m_port);
}

int TransceiverControl::close()
{
    const Lock lock(m_callLock);
    endOffRepeats();
    if (m_stream->isOpen())
        stop();
    return m_device->close();
}

bool TransceiverControl::isOpen()
{
    return m_device->isOpen();
}

bool TransceiverControl::isStart()
{
    return m_stream->isOpen();
}

int TransceiverControl::start()
{
    const Lock lock(m_callLock);
    const quint64 startId = ++m_starts;
    const quint64 stops = m_stops;
    if constexpr (revisionB)
        return startB(startId, stops);
    else
        return startA(startId, stops);
}

int TransceiverControl::startA(quint64 startId, quint64 stops)
{
    m_device->readRootCalibrations(); // a failed read leaves the values the link holds
    if (startInterrupted(startId, stops))
        return abandonStart(startId);
    m_calibration = m_device->rootCalibration();
    const int streaming = startStreaming(startId, stops);
    if (streaming < 0)
        return streaming;
    m_device->setPreamp(m_preamp, false, false);
    sendReceiveSettings();
    updateCoeff();
    m_device->setCwParam(m_cwParam, false);
    m_device->setMonEnable(m_monEnable[0], false);
    m_device->setMonVolume(m_monVolume[0], false);
    return Ok;
}

int TransceiverControl::startB(quint64 startId, quint64 stops)
{
    m_calibration = m_device->rootCalibration();
    const int streaming = startStreaming(startId, stops);
    if (streaming < 0)
        return streaming;
    updateCoeff();
    m_device->setPreamp(m_preamp, m_vhfLna, false);
    sendReceiveSettings();
    m_device->setAntSwitch(m_rxInput, m_txOutput);
    if (startInterrupted(startId, stops))
        return abandonStart(startId);
    m_device->setCwParam(m_cwParam, false);
    // This revision starts with the monitor off. The cache follows the device, so that
    // the monitor values the driver sets after the start differ from it and go out.
    m_device->setMonEnable(false, true);
    m_device->setMonVolume(0.0, true);
    m_monEnable.fill(false);
    m_monVolume.fill(0.0);
    if (startInterrupted(startId, stops))
        return abandonStart(startId);
    return Ok;
}

// The part both revisions share: the stream socket, the device's stream, the engine.
int TransceiverControl::startStreaming(quint64 startId, quint64 stops)
{
    const int opened = m_stream->open(m_address, quint16(m_port + 1));
    if (opened < 0)
        return opened;
    m_device->setExternalReference(m_externalReference, false);
    const int started = m_device->startStream(m_receivers, m_sampleRate);
    if (startInterrupted(startId, stops))
        return abandonStart(startId);
    if (started < 0) {
        // Nobody stops a driver whose start failed: a stream left open would keep
        // feeding an engine that its owner believes idle.
        m_stream->close();
        return started;
    }
    if (m_dsp)
        m_dsp->open();
    return Ok;
}

bool TransceiverControl::startInterrupted(quint64 startId, quint64 stops) const
{
    return m_starts != startId || m_stops != stops;
}

int TransceiverControl::abandonStart(quint64 startId)
{
    // A stop ran while this start waited. Unless a newer start owns the device now,
    // undo what this start did before and after that stop: the device may have begun
    // streaming, the stream may have been opened after the stop found nothing to stop.
    if (m_starts == startId) {
        if (m_device->isStreaming())
            m_device->stopStream();
        if (m_stream->isOpen())
            m_stream->close();
        if (m_dsp && m_dsp->isOpen())
            m_dsp->close();
    }
    return OpenLost;
}

void TransceiverControl::sendReceiveSettings()
{
    m_device->setRxFrequency(0, m_rxFrequency[0], false);
    m_device->setRxFrequency(1, m_rxFrequency[1], false);
    m_device->setLpf(m_rxLpf, false);
}

int TransceiverControl::stop()
{
    const Lock lock(m_callLock);
    // Counted even when nothing streams yet: a start waiting for the device gives up.
    ++m_stops;
    if (!isStart())
        return NotStarted;
    const quint64 starts = m_starts;
    m_device->stopStream();
    m_stream->close();
    // A plain pause, not a nested event loop: the caller's thread (a client's worker)
    // must not run other events, such as that client's deletion, inside a stop.
    QThread::msleep(5);
    // A start that ran during the pause owns the engine now.
    if (m_dsp && m_starts == starts)
        m_dsp->close();
    return Ok;
}

int TransceiverControl::restart()
{
    stop();
    return negativeOrZero(start());
}

int TransceiverControl::setPreamp(PreampId id)
{
    const Lock lock(m_callLock);
    if (id > Device::maxPreamp)
        return BadArgument;
    if (id == m_preamp)
        return Ok;
    m_preamp = id;
    if (!m_device->isOpen())
        return Ok;
    updateCoeff();
    return m_device->setPreamp(m_preamp, m_vhfLna, false);
}

TransceiverAbstract::PreampId TransceiverControl::preamp()
{
    return m_preamp;
}

int TransceiverControl::setVhfLna(bool on)
{
    if constexpr (!revisionB) {
        Q_UNUSED(on)
        return Error;
    } else {
        const Lock lock(m_callLock);
        if (on == m_vhfLna)
            return Ok;
        m_vhfLna = on;
        if (!m_device->isOpen())
            return Ok;
        updateCoeff();
        return m_device->setPreamp(m_preamp, m_vhfLna, false);
    }
}

bool TransceiverControl::vhfLna() const
{
    return m_vhfLna;
}

int TransceiverControl::setReceivers(uint count)
{
    const Lock lock(m_callLock);
    if (count != 1 && count != 2)
        return BadArgument;
    if (count == m_receivers)
        return Ok;
    m_receivers = count;
    return isStart() ? restart() : Ok;
}

uint TransceiverControl::receivers() const
{
    return m_receivers;
}

int TransceiverControl::setRxInput(RxAntId id)
{
    return setAntenna(m_rxInput, id);
}

int TransceiverControl::setTxOutput(TxAntId id)
{
    return setAntenna(m_txOutput, id);
}

// Input and output travel together in one switch command; the first revision has no switch.
int TransceiverControl::setAntenna(quint32& antenna, quint32 id)
{
    if constexpr (!revisionB) {
        Q_UNUSED(antenna)
        Q_UNUSED(id)
        return Error;
    } else {
        const Lock lock(m_callLock);
        if (id > 2)
            return BadArgument;
        if (id == antenna)
            return Ok;
        antenna = id;
        return m_device->isOpen() ? negativeOrZero(m_device->setAntSwitch(m_rxInput, m_txOutput)) : Ok;
    }
}

int TransceiverControl::setSampleRate(SampleRateId id)
{
    const Lock lock(m_callLock);
    if (id > 3)
        return BadArgument;
    if (id == m_sampleRate)
        return Ok;
    m_sampleRate = id;
    return isStart() ? restart() : Ok;
}

TransceiverAbstract::SampleRateId TransceiverControl::sampleRate() const
{
    return m_sampleRate;
}

bool TransceiverControl::equal(double a, double b)
{
    return std::abs(a - b) * 1e12 <= std::min(std::abs(a), std::abs(b));
}

int TransceiverControl::setRxFrequency(uint rx, double hz)
{
    const Lock lock(m_callLock);
    if (rx > 1)
        return BadRxIndex;
    if (!(hz >= 0 && hz <= Device::maxFrequency))
        return BadArgument;
    if (equal(m_rxFrequency[rx], hz))
        return Ok;
    m_rxFrequency[rx] = hz;
    if (!m_device->isOpen())
        return Ok;
    return negativeOrZero(m_device->setRxFrequency(rx, hz, false));
}

double TransceiverControl::rxFrequency(uint rx, bool* ok)
{
    const Lock lock(m_callLock);
    if (ok)
        *ok = rx <= 1;
    return rx <= 1 ? m_rxFrequency[rx] : -1.0;
}

int TransceiverControl::setTxFrequency(uint tx, double hz)
{
    const Lock lock(m_callLock);
    if (tx > 1)
        return BadTxIndex;
    if (!(hz >= 0 && hz <= Device::maxFrequency))
        return BadArgument;
    if (equal(m_txFrequency[tx], hz))
        return Ok;
    m_txFrequency[tx] = hz;
    if (!m_trxMode[tx] || !m_device->isOpen())
        return Ok;
    return negativeOrZero(m_device->setTxFrequency(hz, false));
}

double TransceiverControl::txFrequency(uint tx, bool* ok)
{
    const Lock lock(m_callLock);
    if (ok)
        *ok = tx <= 1;
    return tx <= 1 ? m_txFrequency[tx] : -1.0;
}

int TransceiverControl::setTrxMode(uint tx, bool on)
{
    const Lock lock(m_callLock);
    if (tx > 1)
        return BadTxIndex;
    if (on && m_trxMode[tx] && !m_trxUnconfirmed[tx])
        return Ok;
    if (on && transmitPathBusy(tx, false))
        return TxBusy;
    dropOffRepeat(m_trxOff, tx, on);
    const bool was = m_trxMode[tx];
    m_trxMode[tx] = on;
    m_trxUnconfirmed[tx] = false;
    if (on)
        m_stream->setCurrentTransmitter(tx);
    m_stream->resetCnt();
    // A switch-off goes out even when the cache says receive: only the device's answer
    // tells whether it listened to the last switch.
    const int switched = m_device->setTrxMode(on, true);
    if (switched < 0) {
        settleFailedSwitch(m_trxMode[tx], m_trxUnconfirmed[tx], on, was, switched);
        if (!on && m_trxUnconfirmed[tx])
            armOffRepeat(m_trxOff, tx);
        return switched;
    }
    if (on) {
        m_device->setTxFrequency(m_txFrequency[tx], false);
        m_device->setPa(m_pa[tx], false);
        m_device->setDrive(m_drive[tx], false);
        if constexpr (revisionB) {
            m_device->setAntSwitch(m_rxInput, m_txOutput);
        } else {
            m_device->setMonEnable(m_monEnable[0], false);
            m_device->setMonVolume(m_monVolume[0], false);
        }
    } else {
        sendReceiveSettings();
    }
    return Ok;
}

// One transmit path serves both transmitters: a switch-on waits until no other mode
// holds it. A mode whose switch-on went unanswered holds it too (the device may have
// switched), except for a retry of that very switch.
bool TransceiverControl::transmitPathBusy(uint tx, bool tone) const
{
    for (uint t = 0; t < 2; ++t) {
        if (m_trxMode[t] && (tone || t != tx))
            return true;
        if (m_toneMode[t] && (!tone || t != tx))
            return true;
    }
    return false;
}

// After a switch that failed: a request that never left (closed link) changed nothing.
// Otherwise the device may have obeyed with its answer lost, so the transmitter counts
// as possibly on (unconfirmed) when it was on before or was being switched on: the
// busy test keeps the other transmitter off the path, and the next switch, on or off,
// is sent again.
void TransceiverControl::settleFailedSwitch(bool& mode, bool& unconfirmed, bool on, bool was, int status)
{
    if (status == NotOpen) {
        mode = was;
        unconfirmed = false;
        return;
    }
    mode = on || was;
    unconfirmed = mode;
}

// The host wants transmitter tx's mode off, and the device may not have heard it.
void TransceiverControl::armOffRepeat(OffRepeat& off, uint tx)
{
    off.wanted[tx] = true;
    runTimer(m_offRepeatTimer, true);
}

// A new switch of this mode replaces its repeat. A copy still on its way is taken off
// the link, so that no re-send of it reaches the device after the new switch.
void TransceiverControl::dropOffRepeat(OffRepeat& off, uint tx, bool on)
{
    off.wanted[tx] = false;
    if (off.sent) {
        m_device->withdraw(off.sent);
        off.sent.reset();
    }
    // A switch-off that fails again goes on under the warning already written.
    if (on)
        off.warned = false;
}

void TransceiverControl::endOffRepeats()
{
    for (OffRepeat* off : {&m_trxOff, &m_toneOff}) {
        off->wanted.fill(false);
        if (off->sent)
            m_device->withdraw(off->sent);
        off->sent.reset();
        off->warned = false;
    }
    runTimer(m_offRepeatTimer, false);
    runTimer(m_offCheckTimer, false);
}

// Timers start and stop in their own thread; from another one the call is queued.
void TransceiverControl::runTimer(QTimer* timer, bool on)
{
    QMetaObject::invokeMethod(timer, [timer, on] {
        if (!on)
            timer->stop();
        else if (!timer->isActive())
            timer->start();
    });
}

// Once a second. Never waits for the call lock: a start or stop in a client's thread
// holds it while the device answers, and the next tick does the work instead. Nothing
// here waits for an answer either, so no other call of this thread runs inside a repeat.
void TransceiverControl::repeatSwitchOffs()
{
    const std::unique_lock<std::recursive_mutex> lock(m_callLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (!m_device->isOpen()) {
        endOffRepeats();
        return;
    }
    for (OffRepeat* off : {&m_trxOff, &m_toneOff}) {
        collectSwitchOff(*off);
        if (!isRepeating(*off) || off->sent)
            continue;
        off->sent = m_device->post(off->code, 0);
        if (!off->sent)
            continue;
        if (!off->warned) {
            off->warned = true;
            qWarning() << "Transceiver at" << m_address.toString() << "may still be transmitting: the switch-off of"
                       << off->name << "mode got no answer; it is sent again once a second until the device"
                       << "confirms it";
        }
        runTimer(m_offCheckTimer, true);
    }
    if (!isRepeating(m_trxOff) && !isRepeating(m_toneOff))
        runTimer(m_offRepeatTimer, false);
}

void TransceiverControl::collectSwitchOffs()
{
    const std::unique_lock<std::recursive_mutex> lock(m_callLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    collectSwitchOff(m_trxOff);
    collectSwitchOff(m_toneOff);
    if (!isRepeating(m_trxOff) && !isRepeating(m_toneOff))
        runTimer(m_offRepeatTimer, false);
}

// Takes in how the last repeat went: an answer that confirms it ends the repeats of
// its mode, and the transmitter counts as receiving again.
void TransceiverControl::collectSwitchOff(OffRepeat& off)
{
    if (!off.sent)
        return;
    const std::optional<Status> result = m_device->outcome(off.sent);
    if (!result)
        return;
    off.sent.reset();
    if (*result != Ok)
        return;
    for (uint tx = 0; tx < 2; ++tx) {
        if (!off.wanted[tx])
            continue;
        off.wanted[tx] = false;
        off.mode[tx] = false;
        off.unconfirmed[tx] = false;
    }
    off.warned = false;
    qInfo() << "Transceiver at" << m_address.toString() << "confirmed the switch-off of" << off.name << "mode";
    if (&off == &m_trxOff)
        sendReceiveSettings(); // as after every switch back to receive
}

bool TransceiverControl::trxMode(uint tx) const
{
    const Lock lock(m_callLock);
    return tx <= 1 && m_trxMode[tx];
}

bool TransceiverControl::trxToneMode(uint tx) const
{
    const Lock lock(m_callLock);
    return tx <= 1 && m_toneMode[tx];
}

int TransceiverControl::setTrxToneMode(uint tx, bool on)
{
    const Lock lock(m_callLock);
    if (tx > 1)
        return BadTxIndex;
    if (on && m_toneMode[tx] && !m_toneUnconfirmed[tx])
        return Ok;
    if (on && transmitPathBusy(tx, true))
        return TxBusy;
    dropOffRepeat(m_toneOff, tx, on);
    const bool was = m_toneMode[tx];
    m_toneMode[tx] = on;
    m_toneUnconfirmed[tx] = false;
    if (on)
        m_device->setTxFrequency(m_txFrequency[tx], false);
    m_stream->resetCnt();
    const int switched = m_device->setToneMode(on, true); // a switch-off always goes out
    if (switched < 0) {
        settleFailedSwitch(m_toneMode[tx], m_toneUnconfirmed[tx], on, was, switched);
        if (!on && m_toneUnconfirmed[tx])
            armOffRepeat(m_toneOff, tx);
        return switched;
    }
    if (on)
        m_device->setDrive(m_drive[tx], false);
    return Ok;
}

void TransceiverControl::sendExtCtrl()
{
    if constexpr (revisionB) {
        QVector<unsigned char> bytes(RevisionB::extCtrlSize);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = i < bytes.size() / 2 ? m_rxExtCtrl : m_txExtCtrl;
        m_device->setExtCtrl(bytes, false);
    } else {
        m_device->setExtCtrl(quint32(m_rxExtCtrl) | quint32(m_txExtCtrl) << 16, false);
    }
}

int TransceiverControl::setRxExtCtrl(uint rx, uchar value)
{
    const Lock lock(m_callLock);
    if (rx > 1)
        return BadRxIndex;
    m_rxExtCtrl = value;
    sendExtCtrl();
    return Ok;
}

int TransceiverControl::rxExtCtrl(uint rx, uchar* out)
{
    Q_UNUSED(rx)
    if (!out)
        return NullPointer;
    *out = m_rxExtCtrl;
    return Ok;
}

int TransceiverControl::setTxExtCtrl(uint tx, uchar value)
{
    const Lock lock(m_callLock);
    if (tx > 1)
        return BadTxIndex;
    m_txExtCtrl = value;
    sendExtCtrl();
    return Ok;
}

int TransceiverControl::txExtCtrl(uint tx, uchar* out)
{
    Q_UNUSED(tx)
    if (!out)
        return NullPointer;
    *out = m_txExtCtrl;
    return Ok;
}

int TransceiverControl::setTxSwitch(std::array<bool, 2>& state, uint tx, bool on, Status (Device::*send)(bool, bool))
{
    const Lock lock(m_callLock);
    if (tx > 1)
        return BadTxIndex;
    if (on == state[tx])
        return Ok;
    state[tx] = on;
    if (!m_device->isOpen())
        return Ok;
    return negativeOrZero((m_device->*send)(on, false));
}

template <typename T>
int TransceiverControl::readTx(const std::array<T, 2>& values, uint tx, T* out)
{
    if (tx > 1)
        return BadTxIndex;
    if (!out)
        return NullPointer;
    *out = values[tx];
    return Ok;
}

int TransceiverControl::setPa(uint tx, bool on)
{
    return setTxSwitch(m_pa, tx, on, &Device::setPa);
}

int TransceiverControl::pa(uint tx, bool* out)
{
    return readTx(m_pa, tx, out);
}

int TransceiverControl::setRxLpf(bool on)
{
    const Lock lock(m_callLock);
    if (on == m_rxLpf)
        return Ok;
    m_rxLpf = on;
    if (!m_device->isOpen())
        return Ok;
    return negativeOrZero(m_device->setLpf(on, false));
}

int TransceiverControl::rxLpf(bool* out)
{
    if (!out)
        return NullPointer;
    *out = m_rxLpf;
    return Ok;
}

int TransceiverControl::setExternalReference(bool on)
{
    const Lock lock(m_callLock);
    if (on == m_externalReference)
        return Ok;
    m_externalReference = on;
    if (!m_device->isOpen())
        return Ok;
    if (isStart()) {
        restart();
        return Ok;
    }
    return negativeOrZero(m_device->setExternalReference(on, false));
}

int TransceiverControl::externalReference(bool* out)
{
    if (!out)
        return NullPointer;
    *out = m_externalReference;
    return Ok;
}

int TransceiverControl::setDisableAudioOut(bool on)
{
    Q_UNUSED(on)
    return Error;
}

int TransceiverControl::disableAudioOut(bool* out)
{
    Q_UNUSED(out)
    return Error;
}

int TransceiverControl::setDrive(uint tx, double level)
{
    const Lock lock(m_callLock);
    if (tx > 1)
        return BadTxIndex;
    if (!(level >= 0.0 && level <= 1.0))
        return BadArgument;
    if (equal(m_drive[tx], level))
        return Ok;
    m_drive[tx] = level;
    if ((!m_trxMode[tx] && !m_toneMode[tx]) || !m_device->isOpen())
        return Ok;
    return negativeOrZero(m_device->setDrive(level, false));
}

int TransceiverControl::drive(uint tx, double* out)
{
    if (!out)
        return NullPointer;
    *out = 0;
    if (tx > 1)
        return BadTxIndex;
    *out = m_drive[tx];
    return Ok;
}

int TransceiverControl::setMonVolume(uint tx, double volume)
{
    const Lock lock(m_callLock);
    if (tx > 1)
        return BadTxIndex;
    if (!(volume >= 0.0 && volume <= 1.0))
        return BadArgument;
    if (equal(m_monVolume[tx], volume))
        return Ok;
    m_monVolume[tx] = volume;
    if (!m_device->isOpen())
        return Ok;
    return negativeOrZero(m_device->setMonVolume(volume, false));
}

int TransceiverControl::monVolume(uint tx, double* out)
{
    return readTx(m_monVolume, tx, out);
}

int TransceiverControl::setMonEnable(uint tx, bool on)
{
    return setTxSwitch(m_monEnable, tx, on, &Device::setMonEnable);
}

int TransceiverControl::monEnable(uint tx, bool* out)
{
    return readTx(m_monEnable, tx, out);
}

int TransceiverControl::isNeedFirmwareUpdate(bool* out) const
{
    const Lock lock(m_callLock);
    if (!m_device->isOpen())
        return NotOpen;
    if (!out)
        return NullPointer;
    return m_device->needUpdate(out);
}

int TransceiverControl::firmwareUpdate()
{
    const Lock lock(m_callLock);
    if (!m_device->isOpen())
        return NotOpen;
    if (m_stream->isOpen())
        return BusyStreaming;
    return m_updater->begin(Updater::Always, m_address, m_port);
}

int TransceiverControl::setKeyer(bool key)
{
    return m_device->setKeyer(key);
}

int TransceiverControl::setKeyer(bool dash, bool dot)
{
    return m_device->setKeyer(dash, dot);
}

int TransceiverControl::setCwParam(CWPARAM& param)
{
    const Lock lock(m_callLock);
    m_cwParam = param;
    return m_device->setCwParam(m_cwParam, false);
}

void TransceiverControl::updateCoeff()
{
    const Lock lock(m_callLock);
    int set = 0;
    if constexpr (revisionB) {
        if (m_rxFrequency[0] >= vhfFrom)
            set = m_vhfLna ? 2 : 1;
    }
    m_levelCorrection = m_calibration[size_t(set * 4 + int(m_preamp))];
    m_stream->setPreampCorrect(m_levelCorrection);
}

double TransceiverControl::levelCorrection() const
{
    const Lock lock(m_callLock);
    return m_levelCorrection;
}

QString TransceiverControl::getSdrInfo()
{
    const Lock lock(m_callLock);
    KELD_HDR info;
    if (m_device->getInfo(&info) != Ok)
        return QString();
    const bool needsUpdate =
        info.firmwareMajor != ModelProfile::firmwareMajor || info.firmwareMinor != ModelProfile::firmwareMinor;
    const bool valid = info.statusBits & KELD_HDR::StatusValid;
    QString text = info.family == 2 ? QString::fromLatin1(ModelProfile::familyText) : QStringLiteral("Unknown/");
    text += QStringLiteral("%1.%2/%3/%4/%5/")
                .arg(info.firmwareMajor)
                .arg(info.firmwareMinor)
                .arg(info.number)
                .arg(needsUpdate ? 1 : 0)
                .arg(valid ? 1 : 0);
    if (!valid)
        return text + QLatin1Char(' ');
    auto line = [&](const char* label, quint32 bit, const char* set, const char* clear) {
        text += QLatin1String(label) + QLatin1String((info.statusBits & bit) ? set : clear);
    };
    line("\tReference mode - ", KELD_HDR::RefModeInternal, "Internal\n", "External\n");
    line("\tInternal reference - ", KELD_HDR::IntRefOk, "OK\n", "NO\n");
    line("\tExternal reference - ", KELD_HDR::ExtRefOk, "OK\n", "NO\n");
    line("\tPLL1 Lock - ", KELD_HDR::Pll1Locked, "OK\n", "NO\n");
    line("\tPLL2 Lock - ", KELD_HDR::Pll2Locked, "OK\n", "NO\n");
    line("\tPLL2 REF clock - ", KELD_HDR::Pll2RefClockOk, "OK\n", "NO\n");
    line("\tPLL2 FB  clock - ", KELD_HDR::Pll2FeedbackOk, "OK\n", "NO\n");
    line("\tVCXO status - ", KELD_HDR::VcxoOk, "OK\n", "NO\n");
    return text;
}
