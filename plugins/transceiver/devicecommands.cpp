// The command set of the transceiver link (class Device): one method per device
// command, each building its request and reading what it needs from the answer.

#include <QDebug>
#include <QtEndian>

#include <cmath>
#include <cstring>

#include "device.h"
#include "sdrcrc.h"

namespace {

constexpr bool revisionA = Device::Protocol::revision == Revision::A;
constexpr int timeoutMs = ModelProfile::commandTimeoutMs;
// The answer to the tone mode query: a header followed by one little-endian 32-bit value, which
// checkToneMode reads.
constexpr int toneAnswerSize = CMD_HDR::size + 4;
constexpr int infoAnswerSize = CMD_HDR::size + KELD_HDR::size;
// The calibration answer: header, CRC, then the block.
constexpr int calibrationOffset = CMD_HDR::size + 4;
// The smallest calibration answer that transact accepts as Ok, so readRootCalibrations can read
// the CRC and the whole block without checking sizes again.
constexpr int calibrationAnswerSize = calibrationOffset + Device::Protocol::calibrationBlockSize;

// Written so that NaN fails them.
bool validFrequency(double hz)
{
    return hz >= 0.0 && hz <= Device::maxFrequency;
}

bool validLevel(double level)
{
    return level >= 0.0 && level <= 1.0;
}

quint64 frequencyValue(double hz)
{
    // Tenths of a hertz, truncated: 14074000.0 Hz becomes 140740000. validFrequency has already
    // limited the input, so the top value is 1600000000.
    return static_cast<quint64>(hz * 10.0);
}

quint32 levelValue(double level)
{
    // Scales 0..1 to 0..255, truncating: 0.5 gives 127 and 1.0 gives 255.
    return static_cast<quint32>(level * 255.0);
}

QByteArray u32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}

QByteArray u64(quint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToLittleEndian<quint64>(value, bytes.data());
    return bytes;
}

quint32 answerStatus(const QByteArray& answer)
{
    // The status word sits little-endian at byte offset 10 of the header. Callers check that the
    // answer holds a whole header before calling this.
    return qFromLittleEndian<quint32>(answer.constData() + 10);
}

// Revision A writes one debug line per setting command; revision B is silent.
template <typename... Args>
void trace(const char* signature, Args... args)
{
    // Streams each argument in order through a fold expression. Revision B only evaluates the
    // arguments, which keeps them from being reported as unused.
    if constexpr (revisionA) {
        QDebug debug = qDebug();
        debug << signature << "(";
        ((debug << args), ...);
        debug << ")";
    } else {
        Q_UNUSED(signature)
        ((void)args, ...);
    }
}

} // namespace

// Lays out the header, with its length field set to the payload size, and appends the payload. A
// request with an empty payload is the header alone.
QByteArray Device::makeRequest(quint16 code, const QByteArray& payload, quint32 arg, quint8 id, quint32 status)
{
    CMD_HDR header;
    header.id = id;
    header.code = code;
    header.length = static_cast<quint16>(payload.size());
    header.arg = arg;
    header.status = status;
    QByteArray request(CMD_HDR::size + payload.size(), '\0');
    header.write(request.data());
    std::memcpy(request.data() + CMD_HDR::size, payload.constData(), static_cast<size_t>(payload.size()));
    if constexpr (Protocol::requestCrc) {
        // The CRC covers the whole request as header.write left it, payload included. It is then
        // stored little-endian at byte 14, which lies inside the header.
        const quint32 crc = SdrCrc::crc32(reinterpret_cast<const unsigned int*>(request.constData()),
                                          static_cast<unsigned int>(request.size()));
        qToLittleEndian<quint32>(crc, request.data() + 14);
    }
    return request;
}

Status Device::transact(QByteArray& request, bool wait, int timeout, int minAnswer, bool checkStatus,
                        quint32 success, Status notAnswered)
{
    // write returns false both when the link is closed and when a waited request fails. Both cases
    // map to `notAnswered`, so a caller can tell its own command apart, as startStream does with
    // StreamCmdFailed.
    if (!write(request, wait, timeout))
        return notAnswered;
    if (!wait)
        return Ok;
    // The status is checked before `minAnswer`. A failure answer carrying the header alone is
    // reported as Error rather than NoAnswer, even when `minAnswer` asks for a payload.
    if (request.size() < CMD_HDR::size)
        return NoAnswer;
    // A device that failed a command may answer with the header alone, without the
    // payload a success carries: its failure comes first.
    if (checkStatus && answerStatus(request) != success)
        return Error;
    if (request.size() < minAnswer)
        return NoAnswer;
    return Ok;
}

Status Device::sendValue(quint16 code, quint32 value, bool wait)
{
    // Every single-value command sends its value as a 4-byte little-endian payload, with the
    // header argument left at 0.
    QByteArray request = makeRequest(code, u32(value));
    return transact(request, wait, timeoutMs);
}

Device::Item Device::post(quint16 code, quint32 value)
{
    if (!isOpen())
        return nullptr;
    // An unwaited item is never refused by addInQueue once it exists, so the only null result
    // comes from a closed link.
    const Item item = newItem(makeRequest(code, u32(value)), false, timeoutMs);
    return addInQueue(item) ? item : nullptr;
}

// A null item is what post returns on a closed link, so it reads as NotOpen.
std::optional<Status> Device::outcome(const Item& item)
{
    if (!item)
        return NotOpen;
    qint32 state = QueueItem::Pending;
    QByteArray answer;
    // The link thread settles an item, and puts its answer in, under the list lock.
    auto read = [&] {
        state = item->state;
        if (state == QueueItem::Answered)
            answer = item->data;
    };
    if constexpr (revisionA) {
        std::lock_guard<std::mutex> lock(m_mutex);
        read();
    } else {
        QMutexLocker lock(&m_answerLock);
        read();
    }
    // An answer counts whether or not the link has closed since. Only its status word decides
    // between Ok and Error.
    if (state == QueueItem::Answered) {
        if (answer.size() < CMD_HDR::size)
            return NoAnswer;
        return answerStatus(answer) == Protocol::successStatus ? Ok : Error;
    }
    // A closed link takes precedence over a time-out: a request failed by failPending, or one
    // still pending at close, reads as NotOpen.
    if (!isOpen())
        return NotOpen;
    if (state == QueueItem::Pending)
        return std::nullopt;
    return NoAnswer;
}

Status Device::startStream(ReceiversId receivers, SampleRateId rate)
{
    if (!isOpen())
        return NotOpen;
    // Receivers run from 1 to rxCount, and `rate` indexes sampleRates, timeDelay, decimateList and
    // cicGainList alike.
    if (receivers < 1 || receivers > quint32(ModelProfile::rxCount) || rate >= ModelProfile::sampleRates.size())
        return BadArgument;
    const auto& delay = ModelProfile::timeDelay[rate];
    char p[Protocol::startStreamPayload] = {};
    if constexpr (revisionA) {
        // Revision A's layout is the receiver count in byte 0, the rate in byte 1, and the low
        // byte of each of the eight delays in bytes 4..11.
        p[0] = static_cast<char>(receivers);
        p[1] = static_cast<char>(rate);
        for (int i = 0; i < 8; ++i)
            p[4 + i] = static_cast<char>(delay[i] & 0xFFu);
    } else {
        // Revision B's layout is eight 32-bit delays in bytes 0..31, the receiver count at 36, the
        // decimation twice at 38 and 40, and the CIC gain twice at 46 and 47. Bytes not written
        // stay zero.
        for (int i = 0; i < 8; ++i)
            qToLittleEndian<quint32>(delay[i], p + 4 * i);
        qToLittleEndian<quint16>(static_cast<quint16>(receivers), p + 36);
        const auto decimate = static_cast<quint16>(ModelProfile::decimateList[rate]);
        qToLittleEndian<quint16>(decimate, p + 38);
        qToLittleEndian<quint16>(decimate, p + 40);
        p[46] = static_cast<char>(ModelProfile::cicGainList[rate]);
        p[47] = static_cast<char>(ModelProfile::cicGainList[rate]);
    }
    QByteArray request = makeRequest(Protocol::startStream, QByteArray(p, sizeof p));
    const Status status = transact(request, true, timeoutMs, CMD_HDR::size, true, Protocol::successStatus,
                                   StreamCmdFailed);
    // The streaming flag changes only on a confirmed answer. A failed start leaves it clear, so
    // close() will not send a stop.
    if (status == Ok)
        m_streaming = true;
    return status;
}

Status Device::stopStream()
{
    if (!isOpen())
        return NotOpen;
    // A stop is refused when no start succeeded, so the device is not asked to stop a stream this
    // link never began.
    if (!m_streaming)
        return NotStarted;
    QByteArray request = makeRequest(Protocol::stopStream, QByteArray(4, '\0'));
    const Status status = transact(request, true, timeoutMs, CMD_HDR::size, true, Protocol::successStatus,
                                   StreamCmdFailed);
    if (status == Ok)
        m_streaming = false;
    return status;
}

Status Device::setPreamp(PreampId preamp, bool lna, bool wait)
{
    if (!isOpen())
        return NotOpen;
    if (preamp > maxPreamp)
        return BadArgument;
    trace("Status Device::setPreamp(PreampId, bool, bool)", preamp, lna);
    quint32 value = preamp;
    // Revision B carries the LNA switch in bit 0x80 next to the preamp number, for example preamp
    // 2 with LNA gives 0x82. Revision A drops `lna` after tracing it.
    if constexpr (!revisionA) {
        if (lna)
            value |= 0x80u;
    }
    return sendValue(Protocol::setPreamp, value, wait);
}

Status Device::setTrxMode(bool tx, bool wait)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setTrxMode(bool, bool)", tx);
    return sendValue(Protocol::setTrxMode, tx ? 1 : 0, wait);
}

Status Device::setExtCtrl(unsigned int value, bool wait)
{
    if (!isOpen())
        return NotOpen;
    // Each revision refuses the other's setExtCtrl overload with Error, before anything is sent.
    if constexpr (revisionA) {
        trace("Status Device::setExtCtrl(quint32, bool)", value);
        return sendValue(Protocol::setExtCtrl, value, wait);
    } else {
        Q_UNUSED(value) Q_UNUSED(wait)
        return Error; // revision B takes the byte vector
    }
}

Status Device::setExtCtrl(QVector<unsigned char>& data, bool wait)
{
    if (!isOpen())
        return NotOpen;
    if constexpr (revisionA) {
        Q_UNUSED(data) Q_UNUSED(wait)
        return Error; // revision A takes one u32
    } else {
        // The vector is sent as raw bytes with no conversion, so its size must match
        // RevisionB::extCtrlSize exactly.
        if (data.size() != RevisionB::extCtrlSize)
            return WrongDataSize;
        const QByteArray payload(reinterpret_cast<const char*>(data.constData()), data.size());
        QByteArray request = makeRequest(Protocol::setExtCtrl, payload);
        return transact(request, wait, timeoutMs);
    }
}

Status Device::setRxFrequency(RxId rx, double freq, bool wait)
{
    if (!isOpen())
        return NotOpen;
    if (rx >= quint32(ModelProfile::rxCount) || !validFrequency(freq))
        return BadArgument;
    trace("Status Device::setRxFrequency(RxId, double, bool)", rx, freq);
    // The receiver index goes in the header argument and the frequency in an 8-byte payload.
    QByteArray request = makeRequest(Protocol::setRxFrequency, u64(frequencyValue(freq)), rx);
    return transact(request, wait, timeoutMs);
}

Status Device::setTxFrequency(double freq, bool wait)
{
    if (!isOpen())
        return NotOpen;
    if (!validFrequency(freq))
        return BadArgument;
    trace("Status Device::setTxFrequency(double, bool)", freq);
    QByteArray request = makeRequest(Protocol::setTxFrequency, u64(frequencyValue(freq)));
    return transact(request, wait, timeoutMs);
}

Status Device::readRootCalibrations()
{
    if (!isOpen())
        return NotOpen;
    // The request buffer doubles as the answer. Once transact returns Ok it holds at least the
    // header, the CRC and the whole block.
    QByteArray answer = makeRequest(Protocol::readRootCalibrations);
    // Revision A takes the block whatever the status word says.
    const Status status = transact(answer, true, Protocol::calibrationTimeoutMs, calibrationAnswerSize, !revisionA);
    if (status != Ok)
        return status;
    const char* block = answer.constData() + calibrationOffset;
    const quint32 expected = qFromLittleEndian<quint32>(answer.constData() + CMD_HDR::size);
    // The stored CRC covers the block only, not the header.
    const quint32 crc = calcCrc32(reinterpret_cast<const unsigned char*>(block), Protocol::calibrationBlockSize);
    Calibration defaults;
    std::copy(Protocol::defaultCalibration.begin(), Protocol::defaultCalibration.end(), defaults.begin());
    // A bad CRC does not keep the previous values: the defaults are installed in their place.
    if (crc != expected) {
        setCalibration(defaults);
        return CalibrationCrcError;
    }
    Calibration values;
    if constexpr (revisionA) {
        const double c0 = qFromLittleEndian<double>(block);
        const double c1 = qFromLittleEndian<double>(block + 8);
        // Revision A stores two doubles and derives four entries from them. For example, c0 = 1.5
        // and c1 = 3.0 give 21.5, 11.5, 1.5 and 3.0.
        values = {c0 + 20.0, c0 + 10.0, c0, c1};
    } else {
        for (int i = 0; i < Protocol::calibrationCount; ++i)
            values[i] = qFromLittleEndian<double>(block + 8 * i);
    }
    // NaN or infinity is treated like a CRC mismatch, because its bits can pass the CRC check.
    for (double value : values) {
        if (!std::isfinite(value)) {
            qWarning() << "Device: the calibration block holds a value that is not a number; defaults kept";
            setCalibration(defaults);
            return CalibrationCrcError;
        }
    }
    setCalibration(values);
    return Ok;
}

Status Device::setDrive(double level, bool wait)
{
    if (!isOpen())
        return NotOpen;
    if (!validLevel(level))
        return BadArgument;
    trace("Status Device::setDrive(double, bool)", level);
    return sendValue(Protocol::setDrive, levelValue(level), wait);
}

Status Device::setMonEnable(bool enable, bool wait)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setMonEnable(bool, bool)", enable);
    return sendValue(Protocol::setMonEnable, enable ? 1 : 0, wait);
}

Status Device::setMonVolume(double volume, bool wait)
{
    if (!isOpen())
        return NotOpen;
    if (!validLevel(volume))
        return BadArgument;
    trace("Status Device::setMonVolume(double, bool)", volume);
    return sendValue(Protocol::setMonVolume, levelValue(volume), wait);
}

Status Device::getInfo(KELD_HDR* info)
{
    // `opened` is true when the link was closed on entry. In that case getInfo opens it at the
    // stored address and port for this one exchange, and closes it again whatever the outcome.
    const bool opened = !isOpen();
    if (opened) {
        const QHostAddress address = m_address;
        const Status status = open(address, m_port);
        if (status < 0)
            return status;
    }
    QByteArray answer = makeRequest(Protocol::getInfo);
    // The status word is not checked here. Any answer of header plus KELD_HDR size is taken as
    // info.
    const Status status = transact(answer, true, timeoutMs, infoAnswerSize, false);
    if (opened)
        close();
    if (status != Ok)
        return status;
    // The pointer is checked only after the exchange, so a null `info` still costs a round trip
    // and a possible open and close.
    if (!info)
        return NullPointer;
    info->read(answer.constData() + CMD_HDR::size);
    return Ok;
}

Status Device::needUpdate(bool* update)
{
    if (!isOpen())
        return NotOpen;
    if (!update)
        return NullPointer;
    *update = false;
    // The link is already open here, so getInfo neither opens nor closes it. `*update` stays false
    // unless the version is actually read.
    KELD_HDR info;
    const Status status = getInfo(&info);
    if (status == Ok)
        *update = info.firmwareMajor != ModelProfile::firmwareMajor || info.firmwareMinor != ModelProfile::firmwareMinor;
    return status;
}

Status Device::setLpf(bool enable, bool wait)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setLpf(bool, bool)", enable);
    return sendValue(Protocol::setLpf, enable ? 1 : 0, wait);
}

Status Device::setExternalReference(bool enable, bool wait)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setExternalReference(bool, bool)", enable);
    return sendValue(Protocol::setExternalReference, enable ? 1 : 0, wait);
}

Status Device::setCwParam(CWPARAM& param, bool wait)
{
    if (!isOpen())
        return NotOpen;
    if constexpr (revisionA)
        qDebug() << "Status Device::setCwParam(CWPARAM&, bool)";
    // The nine fields are packed in this order as little-endian 32-bit words, 4 bytes apart.
    const quint32 fields[] = {param.enable, param.iambic, param.reversePaddle, param.breakIn, param.breakInTimeout,
                              param.wpm, param.pitch, param.front, param.width};
    QByteArray payload(CWPARAM::size, Qt::Uninitialized);
    for (int i = 0; i < 9; ++i)
        qToLittleEndian<quint32>(fields[i], payload.data() + 4 * i);
    QByteArray request = makeRequest(Protocol::setCwParam, payload);
    return transact(request, wait, timeoutMs);
}

Status Device::setKeyer(bool key)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setKeyer(bool)", key);
    // Keyer commands never wait, so the caller's thread runs no nested event loop for them. The
    // result is only whether the request was queued.
    return sendValue(Protocol::setKeyer, key ? 8 : 0, false);
}

Status Device::setKeyer(bool dash, bool dot)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setKeyer(bool, bool)", dash, ",", dot);
    // Dash sets bit 1 and dot sets bit 2, so both pressed give 3.
    return sendValue(Protocol::setKeyer, (dash ? 1u : 0u) | (dot ? 2u : 0u), false);
}

Status Device::setPa(bool enable, bool wait)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setPa(bool, bool)", enable);
    return sendValue(Protocol::setPa, enable ? 1 : 0, wait);
}

Status Device::setToneMode(bool enable, bool wait)
{
    if (!isOpen())
        return NotOpen;
    trace("Status Device::setToneMode(bool, bool)", enable);
    return sendValue(Protocol::setToneMode, enable ? 1 : 0, wait);
}

Status Device::checkToneMode(bool* enable)
{
    if (enable)
        *enable = false;
    if (!isOpen())
        return NotOpen;
    // The query reuses the setToneMode code with an empty payload, and the answer must carry one
    // value after the header.
    QByteArray answer = makeRequest(Protocol::setToneMode);
    const Status status = transact(answer, true, timeoutMs, toneAnswerSize);
    if (status != Ok)
        return status;
    // Any nonzero value reads as enabled.
    const quint32 value = qFromLittleEndian<quint32>(answer.constData() + CMD_HDR::size);
    qDebug() << "Status Device::checkToneMode(bool*)" << __LINE__ << "Answer:" << value;
    if (enable)
        *enable = value != 0;
    return Ok;
}

Status Device::setAntSwitch(RxAntId input, TxAntId output)
{
    if (!isOpen())
        return NotOpen;
    if constexpr (revisionA) {
        Q_UNUSED(input) Q_UNUSED(output)
        return Error; // no antenna switch in revision A
    } else {
        if (input > 2 || output > 2)
            return BadArgument;
        // Bit 1 is set for input 2 and bit 2 for output 2, so input 2 with output 2 gives 3.
        const quint32 first = (input == 2 ? 1u : 0u) | (output == 2 ? 2u : 0u);
        quint32 second = 0;
        // The second value covers the remaining pairs: (0,0) gives 1, (0,1) gives 2, and (1,0)
        // gives 3. Any other pair, including either side being 2, gives 0.
        if (input == 0)
            second = output == 0 ? 1 : 2;
        else
            second = output == 0 ? 3 : 0;
        QByteArray request = makeRequest(RevisionB::setAntSwitchInput, u32(first));
        // Both steps wait, and the second is sent only after the first succeeds. Each step has its
        // own failure status, so a caller can tell which one the device missed.
        Status status = transact(request, true, timeoutMs, CMD_HDR::size, true, Protocol::successStatus,
                                 AntSwitchFirstFailed);
        if (status != Ok)
            return status;
        request = makeRequest(RevisionB::setAntSwitchOutput, u32(second));
        return transact(request, true, timeoutMs, CMD_HDR::size, true, Protocol::successStatus,
                        AntSwitchSecondFailed);
    }
}
