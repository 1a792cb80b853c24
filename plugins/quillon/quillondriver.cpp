#include "quillondriver.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "autopreamp.h"
#include "crc32.h"
#include "quillonconstants.h"
#include "quillonparser.h"
#include "realtimescheduling.h"
#include "sondrelabstract.h"

namespace {

constexpr quint8 BitMask = 0xFF;
constexpr quint8 BitModeReset = 0x00;
constexpr quint8 BitModeSyncFifo = 0x40;
constexpr quint8 LatencyMs = 16;
constexpr int FlowRtsCts = 0x0100;
constexpr int WriteTimeoutMs = 4;
constexpr unsigned int OpenInTransfer = 32768;
constexpr unsigned int OpenOutTransfer = 512;
constexpr unsigned int OutTransfer = 64;
constexpr int AdcResetWaitMs = 5;
constexpr quint16 AdcGainRegister = 0x2500;
constexpr int MaxGain = 12;
constexpr int MaxAttenuation = 63;
// The README's udev rule, which gives the group plugdev access to the bridges.
const char* const UdevRule = "/etc/udev/rules.d/70-quillon.rules";
// The bridge's receive FIFO holds well under a millisecond at the top rate, so one
// transfer must always be pending: StreamTransfers transfers of at least 5 ms of the
// stream each let the reader be late by about 80 ms at every rate.
constexpr double StreamTransferSeconds = 0.005;
constexpr int UsbPacket = 512;
constexpr int UsbPacketData = 510;
// How long the reader waits for events in one turn: how soon it sees silence.
constexpr int EventTurnMs = 100;
const char* const ReaderFunction = "void QuillonDriver::readAll(QByteArray&)";

struct Bridge {
    std::string serial;
    std::string description;
    bool quillon = false;
    bool readable = false;
    int bus = -1;
    int address = -1;
};

std::vector<Bridge> listBridges(bool& ok)
{
    std::vector<FtdiPort::Strings> strings;
    ok = FtdiPort::list(strings) == FtdiPort::Ok;
    std::vector<Bridge> bridges;
    for (const FtdiPort::Strings& s : strings) {
        Bridge b;
        b.serial = QuillonDriver::cleanSerial(s.serial);
        b.description = s.description;
        b.quillon = QuillonDriver::qualifies(b.serial, b.description);
        b.readable = s.readable;
        b.bus = s.bus;
        b.address = s.address;
        bridges.push_back(b);
    }
    return bridges;
}

// A local event loop, so the calling thread's queued events go on meanwhile.
void pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void putDouble(char* out, double value)
{
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out[i] = char((bits >> (8 * i)) & 0xFF);
}

double getDouble(const char* in)
{
    quint64 bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= quint64(quint8(in[i])) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

const quint16 QuillonDriver::AdcInitWords[9] = {0x0003, 0x0100, 0x0301, 0x2500, 0x3DA0,
                                                0x41C0, 0x4208, 0x4300, 0x4A01};

QByteArray QuillonDriver::Calibrations::toBytes() const
{
    QByteArray bytes(StoredSize, '\0');
    putDouble(bytes.data(), userPreampCoeff);
    putDouble(bytes.data() + 8, userFreqCoeff);
    putDouble(bytes.data() + 16, adminPreampCoeff);
    putDouble(bytes.data() + 24, adminFreqCoeff);
    for (int i = 0; i < 4; ++i)
        bytes[32 + i] = char((crc >> (8 * i)) & 0xFF);
    return bytes;
}

QuillonDriver::Calibrations QuillonDriver::Calibrations::fromBytes(const char* bytes)
{
    Calibrations record;
    record.userPreampCoeff = getDouble(bytes);
    record.userFreqCoeff = getDouble(bytes + 8);
    record.adminPreampCoeff = getDouble(bytes + 16);
    record.adminFreqCoeff = getDouble(bytes + 24);
    record.crc = 0;
    for (int i = 0; i < 4; ++i)
        record.crc |= quint32(quint8(bytes[32 + i])) << (8 * i);
    return record;
}

quint32 QuillonDriver::Calibrations::computeCrc() const
{
    const QByteArray bytes = toBytes();
    return Crc32::compute(bytes.constData(), 32);
}

// --- listing ---

std::string QuillonDriver::cleanSerial(const std::string& serial)
{
    std::string clean;
    for (char c : serial)
        if (std::isalnum(static_cast<unsigned char>(c)))
            clean += c;
    return clean;
}

bool QuillonDriver::qualifies(const std::string& serial, const std::string& description)
{
    // A bridge without a serial number cannot be asked for again.
    if (serial.empty())
        return false;
    std::string upper = serial;
    std::string lower = description;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("quillon") != std::string::npos || upper.find("KRV02") != std::string::npos;
}

// A bridge the user may not open looks like no bridge at all, so the operator is told
// where it is and what gives access to it, once per search.
QList<QString> QuillonDriver::discover()
{
    bool ok = false;
    QList<QString> serials;
    QStringList unreadable;
    for (const Bridge& b : listBridges(ok)) {
        if (b.quillon)
            serials.append(QString::fromStdString(b.serial).toUpper());
        if (!b.readable)
            unreadable << QStringLiteral("bus %1 device %2").arg(b.bus).arg(b.address);
    }
    if (!unreadable.isEmpty())
        qWarning().noquote() << Q_FUNC_INFO << "FTDI bridge not listed, its strings cannot be read (no access"
                             << "to its USB device node?):" << unreadable.join(QStringLiteral(", ")) + QLatin1Char('.')
                             << "Install the udev rule of the README," << QString::fromLatin1(UdevRule) + QLatin1Char(',')
                             << "and add the user to the group plugdev.";
    return serials;
}

int QuillonDriver::deviceCount()
{
    return discover().size();
}

bool QuillonDriver::avalible()
{
    return deviceCount() != 0;
}

std::string QuillonDriver::readSerial(int index)
{
    bool ok = false;
    const std::vector<Bridge> bridges = listBridges(ok);
    return index >= 0 && index < int(bridges.size()) ? bridges[std::size_t(index)].serial : std::string();
}

std::string QuillonDriver::readProduct(int index)
{
    bool ok = false;
    const std::vector<Bridge> bridges = listBridges(ok);
    return index >= 0 && index < int(bridges.size()) ? bridges[std::size_t(index)].description : std::string();
}

QString QuillonDriver::serialNumber()
{
    return QString::fromStdString(readSerial(0));
}

int QuillonDriver::indexOfSerial(const QString& serial)
{
    bool ok = false;
    const std::vector<Bridge> bridges = listBridges(ok);
    for (std::size_t i = 0; i < bridges.size(); ++i)
        if (bridges[i].quillon && QString::fromStdString(bridges[i].serial).toUpper() == serial)
            return int(i);
    return -1;
}

int QuillonDriver::inTransferSize(int rateId)
{
    return (rateId > 4 ? 256 : 512) << rateId;
}

int QuillonDriver::streamTransferSize(int rateId)
{
    const int id = std::clamp(rateId, 0, 8);
    // A stream packet of 512 bytes carries 84 samples in the 24-bit format, 126 in the
    // 16-bit one; a USB packet carries 510 bytes of it.
    const double bytesPerSecond = double(SAMPLE_RATES.at(id)) * 512.0 / (id > 4 ? 126.0 : 84.0);
    const int packets = int(std::ceil(bytesPerSecond * StreamTransferSeconds / UsbPacketData));
    return std::max(inTransferSize(id), packets * UsbPacket);
}

// --- life ---

QuillonDriver::QuillonDriver(SondrelAbstract* dsp, const QString& serial, QObject* parent)
    : QThread(parent),
      m_dsp(dsp),
      m_ring(RingSize),
      m_autoPreamp(new AutoPreamp(this)),
      m_parser(new QuillonParser(&m_ring, dsp, m_autoPreamp, this)),
      m_serial(serial)
{
    m_valueTimeout.start();
    connect(&m_valueTimeout, &ValueTimeout::valueChanged, this, &QuillonDriver::onPreamp);
    connect(this, &QuillonDriver::stopChanged, this, &QuillonDriver::stoped, Qt::QueuedConnection);
    m_clock.start();
}

QuillonDriver::~QuillonDriver()
{
    close();
    setStop();
}

int QuillonDriver::status(int value)
{
    m_status.store(value);
    return value;
}

bool QuillonDriver::open()
{
    QMutexLocker life(&m_lifeLock);
    if (m_open.load())
        return true;
    const int index = indexOfSerial(m_serial);
    if (index < 0) {
        qDebug() << Q_FUNC_INFO << " Failed to find receiver with need serial";
        return false;
    }
    QMutexLocker command(&m_commandLock);
    if (const int s = status(m_port.open(index))) {
        qDebug() << Q_FUNC_INFO << " Can't open device? status:" << s;
        return false;
    }
    status(m_port.resetDevice());
    if (status(m_port.setBitMode(BitMask, BitModeReset)))
        qWarning() << Q_FUNC_INFO << " Can't reset!";
    if (status(m_port.setBitMode(BitMask, BitModeSyncFifo))) {
        // A bridge that cannot stream is of no use: give it back.
        qWarning() << Q_FUNC_INFO << " Can't set FIFO mode!";
        m_port.close();
        return false;
    }
    if (status(m_port.setLatencyTimer(LatencyMs)))
        qWarning() << Q_FUNC_INFO << " Can't set latency timer!";
    if (status(m_port.setUsbParameters(OpenInTransfer, OpenOutTransfer)))
        qWarning() << Q_FUNC_INFO << " Can't set USB parameters!";
    if (status(m_port.setFlowControl(FlowRtsCts)))
        qWarning() << Q_FUNC_INFO << " Can't set Flow Control!";
    if (status(m_port.setTimeouts(16, WriteTimeoutMs)))
        qWarning() << Q_FUNC_INFO << " Can't set timeouts!";
    m_open.store(true);
    return true;
}

void QuillonDriver::close()
{
    if (!m_open.load())
        return;
    setStop();
    QMutexLocker life(&m_lifeLock);
    if (!m_open.exchange(false))
        return;
    wait();
    m_parser->close();
    QMutexLocker eeprom(&m_eepromLock);
    QMutexLocker command(&m_commandLock);
    if (status(m_port.close()))
        qWarning() << Q_FUNC_INFO << " Incorrect close!";
}

bool QuillonDriver::setStart()
{
    QMutexLocker life(&m_lifeLock);
    if (m_started.load())
        return true;
    if (!m_open.load())
        return false;
    int rateId = 0;
    {
        // The bridge has been in synchronous FIFO mode since its open, so command bytes
        // pass straight on to the receiver and the purge drops none of them; it drops
        // what the receiver sent since the last stop.
        QMutexLocker command(&m_commandLock);
        status(m_port.purge());
        rateId = m_control.rateId;
    }
    // No transfer is queued yet, so the ring can be emptied safely.
    m_ring.clear();
    m_started.store(true);
    m_silenceReported.store(false);
    m_lastDataMs.store(m_clock.elapsed());
    connect(m_autoPreamp, &AutoPreamp::deltaAtt, this, &QuillonDriver::deltaAtt, Qt::UniqueConnection);
    m_autoPreamp->setAuto(true);
    m_autoPreamp->setStart();
    m_dsp->open();
    m_parser->open();
    // Transfers queued and the reader running before the start word, so the receiver's
    // first bytes find room at once and are taken up in time. A stream that cannot
    // start ends in the reader, which reports it.
    m_stream.start(m_port.readEndpoint(), StreamTransfers, streamTransferSize(rateId), streamTransferSize(Rate3072k),
                   [this](const char* data, int length) { onStreamData(data, length); });
    start(QThread::HighPriority);
    setSampleRate(SampleRate(rateId));
    return true;
}

// Waits for the transfers to come back cancelled, and for nothing else.
void QuillonDriver::setStop()
{
    QMutexLocker life(&m_lifeLock);
    if (!m_started.exchange(false))
        return;
    m_stream.stop();
    m_parser->close();
    disconnect(m_autoPreamp, &AutoPreamp::deltaAtt, this, &QuillonDriver::deltaAtt);
    m_autoPreamp->setStop();
    m_dsp->close();
    wait();
}

// --- command frames ---

void QuillonDriver::write(const QByteArray& frame)
{
    int written = 0;
    if (status(m_port.write(frame.constData(), frame.size(), written)))
        qWarning() << Q_FUNC_INFO << " Write error, writed: " << written;
}

void QuillonDriver::writeLocked(QuillonCommandCode code, quint32 argument)
{
    write(QuillonCommandFrame::make(code, argument));
}

void QuillonDriver::controlLocked()
{
    const int id = m_control.rateId;
    const bool sixteen = id > 4;
    m_control.sixteenBit = sixteen;
    m_control.started = m_started.load();
    m_sixteenBit.store(sixteen);
    m_inTransfer.store(inTransferSize(id));
    m_stream.setTransferSize(streamTransferSize(id));
    writeLocked(QuillonCommandCode::Control, QuillonCommandFrame::controlWord(m_control));
    if (status(m_port.setUsbParameters(unsigned(inTransferSize(id)), OutTransfer)))
        qWarning() << Q_FUNC_INFO << " Can't set USB parameters!";
    if (status(m_port.setTimeouts(id + 16, WriteTimeoutMs)))
        qWarning() << Q_FUNC_INFO << " Can't set timeouts!";
    m_parser->set16bitMode(sixteen);
}

void QuillonDriver::setSampleRate(SampleRate id)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    m_control.rateId = quint16(std::clamp(int(id), 0, 8));
    controlLocked();
}

void QuillonDriver::setBypass(bool enable)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    m_control.bypass = enable;
    controlLocked();
}

void QuillonDriver::setAdcRst(bool state)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    m_control.adcReset = state;
    controlLocked();
}

void QuillonDriver::setAdcReset(bool state)
{
    setAdcRst(state);
}

void QuillonDriver::setSpiMode(SpiMode mode)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    m_control.spiMode = mode == SpiOn;
    controlLocked();
}

void QuillonDriver::setFreq(double hz)
{
    if (!m_open.load())
        return;
    if (!std::isfinite(hz)) {
        qWarning() << Q_FUNC_INFO << "ignored frequency" << hz;
        return;
    }
    QMutexLocker command(&m_commandLock);
    writeLocked(QuillonCommandCode::Frequency, QuillonCommandFrame::frequencyWord(hz));
    m_control.bypass = hz > BypassAboveHz;
    controlLocked();
}

void QuillonDriver::adcRegLocked(quint16 word)
{
    m_control.spiMode = true;
    controlLocked();
    writeLocked(QuillonCommandCode::AdcRegister, word);
    m_control.spiMode = false;
    controlLocked();
}

void QuillonDriver::setAdcReg(quint16 word)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    adcRegLocked(word);
}

void QuillonDriver::adcGainLocked(int halfDb)
{
    m_adcGain = std::clamp(halfDb, 0, MaxGain);
    adcRegLocked(quint16(AdcGainRegister | (m_adcGain << 4)));
}

void QuillonDriver::setAdcGain(int halfDb)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    adcGainLocked(halfDb);
}

void QuillonDriver::attLocked(int halfDb)
{
    m_control.spiMode = false;
    controlLocked();
    writeLocked(QuillonCommandCode::Attenuator, quint32(std::min(std::abs(halfDb), MaxAttenuation)));
}

void QuillonDriver::setAtt(int halfDb)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    attLocked(halfDb);
}

void QuillonDriver::adcInit()
{
    if (!m_open.load())
        return;
    setAdcRst(false);
    pause(AdcResetWaitMs);
    setAdcRst(true);
    pause(AdcResetWaitMs);
    setAdcRst(false);
    pause(AdcResetWaitMs);
    QMutexLocker command(&m_commandLock);
    if (!m_open.load())
        return;
    for (quint16 word : AdcInitWords)
        adcRegLocked(word);
    // The initialisation clears the ADC gain: the preamplifier setting goes out again.
    if (m_hasPreamp.load())
        applyPreampLocked(qint8(m_preampCode.load()));
}

// --- preamplifier ---

qint8 QuillonDriver::preampCode(float dB)
{
    if (dB > 6.0f)
        return 12;
    if (dB > -31.5f)
        return qint8(int(2.0f * dB));
    return -63;
}

void QuillonDriver::setPreamp(float dB)
{
    if (!m_open.load() || std::isnan(dB))
        return;
    const qint8 code = preampCode(dB);
    m_preampCode.store(code);
    m_hasPreamp.store(true);
    m_valueTimeout.setValue(code);
}

void QuillonDriver::applyPreampLocked(qint8 code)
{
    if (code > MaxGain) {
        attLocked(0);
        adcGainLocked(MaxGain);
        return;
    }
    if (code < -62)
        code = -63;
    if (code > 0) {
        attLocked(0);
        adcGainLocked(code);
    } else {
        attLocked(-code);
        adcGainLocked(0);
    }
}

void QuillonDriver::onPreamp(qint8 code)
{
    if (!m_open.load())
        return;
    QMutexLocker command(&m_commandLock);
    if (m_open.load())
        applyPreampLocked(code);
}

void QuillonDriver::setPreampCoeff(double dB)
{
    if (!std::isfinite(dB))
        return;
    const double factor = std::pow(10.0, dB / 20.0);
    m_scale.store(factor);
    m_parser->setPreampCoeff(factor);
}

// --- reader thread ---

// Handles the stream's events until every transfer is back: after a stop, a transfer
// error or a gone bridge. A stream that ended by itself is reported once, as silence is.
void QuillonDriver::run()
{
    // The queued transfers cover some tens of milliseconds; an ordinary thread on a busy
    // machine is sometimes woken later than that.
    RealtimeScheduling::requestForThisThread();
    while (m_stream.running()) {
        m_stream.handleEvents(EventTurnMs);
        if (m_started.load())
            reportSilence();
        else
            m_stream.stop();
    }
    const std::string failure = m_stream.failure();
    m_stream.release();
    if (!failure.empty() && m_started.load()) {
        qWarning() << ReaderFunction << " USB stream ended:" << failure.c_str();
        reportStopped();
    }
}

// In a transfer's callback, in whichever thread handles the bridge's events.
void QuillonDriver::onStreamData(const char* data, int length)
{
    if (length <= 0)
        return;
    m_lastDataMs.store(m_clock.elapsed());
    readAll(data, length);
}

void QuillonDriver::reportSilence()
{
    if (m_clock.elapsed() - m_lastDataMs.load() <= NoDataMs || m_silenceReported.load())
        return;
    qDebug() << ReaderFunction << "STOPED!";
    reportStopped();
}

// Reported once until data flows again: the host stops the device on the first report.
void QuillonDriver::reportStopped()
{
    if (!m_silenceReported.exchange(true))
        emit stopChanged();
}

// Hands one transfer's data to the parser's ring; a chunk the ring has no room for is
// dropped whole.
void QuillonDriver::readAll(const char* data, int received)
{
    if (received <= 0)
        return;
    m_silenceReported.store(false);
    if (m_ring.writeCount() < unsigned(received))
        qDebug() << ReaderFunction << "passed bytes from FTDI:" << received;
    else
        m_ring.write(data, unsigned(received));
}

// --- calibration record ---

bool QuillonDriver::openForTransfer(bool& opened)
{
    opened = false;
    if (m_open.load())
        return true;
    if (!open()) {
        qWarning() << Q_FUNC_INFO << " Can't open device!";
        return false;
    }
    opened = true;
    return true;
}

bool QuillonDriver::userArea(QByteArray& area)
{
    int size = 0;
    if (status(m_port.userAreaSize(size))) {
        qWarning() << Q_FUNC_INFO << " Failed read page size!";
        return false;
    }
    if (size < Calibrations::StoredSize) {
        qWarning() << Q_FUNC_INFO << " User area too small:" << size;
        return false;
    }
    area.resize(size);
    int count = 0;
    if (status(m_port.userAreaRead(reinterpret_cast<quint8*>(area.data()), size, count)) || count != size) {
        qWarning() << Q_FUNC_INFO << " Failed read calibrations!";
        return false;
    }
    return true;
}

bool QuillonDriver::read(Calibrations& record)
{
    bool opened = false;
    if (!openForTransfer(opened))
        return false;
    QByteArray area;
    bool ok;
    {
        // Whole EEPROM images go over the bus: frames from other threads go on meanwhile.
        QMutexLocker eeprom(&m_eepromLock);
        ok = userArea(area);
    }
    if (ok)
        record = Calibrations::fromBytes(area.constData());
    if (opened)
        close();
    return ok;
}

bool QuillonDriver::write(Calibrations& record)
{
    bool opened = false;
    if (!openForTransfer(opened))
        return false;
    bool ok;
    {
        QMutexLocker eeprom(&m_eepromLock);
        QByteArray area;
        ok = userArea(area);
        if (ok) {
            // The rest of the user area keeps what it held.
            area.replace(0, Calibrations::StoredSize, record.toBytes());
            if (status(m_port.userAreaWrite(reinterpret_cast<const quint8*>(area.constData()), area.size()))) {
                qWarning() << Q_FUNC_INFO << " Failed write calibrations!";
                ok = false;
            }
        }
    }
    if (opened)
        close();
    return ok;
}
