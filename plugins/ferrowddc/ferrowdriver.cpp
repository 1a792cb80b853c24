/*
 * Runs the command exchange of one FerrowDDC receiver over a FerrowDevice link. Each command
 * method builds an 18-byte header and its payload into a heap QueueItem and puts it on the send
 * queue. The thread started by open hands each queued item to the link and moves it to the pending
 * list. Replies read back from the link are matched to pending items by command code. A late item
 * is re-sent up to maxResends times and is then marked -1. A caller that waits polls the pending
 * list in waitCmd and must delete the item it gets back.
 */
#include "ferrowdriver.h"

#include <QDebug>
#include <QMutexLocker>

#include <chrono>
#include <cmath>
#include <cstring>

#include "crc32.h"
#include "ferrowdevice.h"
#include "ferrowtables.h"
#include "sondrelabstract.h"

using namespace FerrowWire;

namespace {
// Reply deadlines in milliseconds, measured from the last hand-over to the link; calibration and
// information replies get longer ones.
constexpr quint32 commandTimeoutMs = 20;
constexpr quint32 calibrationTimeoutMs = 40;
constexpr quint32 informationTimeoutMs = 100;
// How long waitCmd sleeps between scans of the pending list.
constexpr int waitPollMs = 3;

// Fields are packed in plain arrays and copied once into the datagram.
template <std::size_t N>
QByteArray toBytes(const std::array<unsigned char, N>& raw)
{
    // The QByteArray constructor copies the N bytes, so the result does not depend on the array
    // staying alive.
    return QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<int>(N));
}

// Four-byte little-endian payload used by the single-value settings and by Stop; e.g. 1 becomes 01
// 00 00 00.
QByteArray u32Payload(quint32 value)
{
    std::array<unsigned char, 4> raw{};
    putU32(raw.data(), value);
    return toBytes(raw);
}

// Unsigned view of a QByteArray for the FerrowWire readers; callers check the size first.
const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}
}

// The link object has no Qt parent; the destructor deletes it.
FerrowDriver::FerrowDriver(SondrelAbstract* dsp, QObject* parent)
    : QThread(parent)
    , m_dsp(dsp)
    , m_device(new FerrowDevice(dsp))
{
}

// Order matters: Stop needs the link still open to send its request, and wait() joins the command
// thread before the items it touches and the device are deleted.
FerrowDriver::~FerrowDriver()
{
    if (isStart())
        Stop();
    if (isOpen())
        close();
    abort();
    wait();
    qDeleteAll(m_sendQueue);
    qDeleteAll(m_pendingList);
    delete m_device;
}

// Monotonic nanoseconds; timeoutRule divides differences by 1000000 to get milliseconds.
qint64 FerrowDriver::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Refuses a second open, also while an earlier command thread is still finishing; the thread
// starts only after the link opened and loops while m_opened stays true.
bool FerrowDriver::open(const QHostAddress& address, quint16 port)
{
    if (isOpen() || isRunning())
        return false;
    if (!m_device->open(address, port))
        return false;
    m_opened = true;
    start(QThread::HighPriority);
    return true;
}

// Only clears the open flag: run leaves its loop on its next turn, addInQueue gives up new waiting
// requests at once, and waitCmd, seeing neither open nor running, calls failWaiting so its caller
// returns.
void FerrowDriver::abort()
{
    m_opened = false;
}

// The command thread is joined before failWaiting, because until it ends run can still move queued
// items onto the pending list.
void FerrowDriver::close()
{
    m_device->close();
    if (m_dsp)
        m_dsp->close();
    m_opened = false;
    wait();
    failWaiting();
}

// Once the command thread has ended nobody else would ever finish a request:
// every waiting one is given up so its caller returns, the others are dropped.
void FerrowDriver::failWaiting()
{
    // Takes the send lock before the pending lock, the same order as sendQueued and addInQueue, so
    // these cannot deadlock.
    QMutexLocker sendLock(&m_sendLock);
    QMutexLocker pendingLock(&m_pendingLock);
    for (QueueItem* item : qAsConst(m_sendQueue)) {
        if (item->wait) {
            item->status = -1;
            m_pendingList.append(item);
        } else {
            delete item;
        }
    }
    m_sendQueue.clear();
    // Items already answered keep status 1; only those still pending are given up.
    for (QueueItem* item : qAsConst(m_pendingList)) {
        if (item->status == 0)
            item->status = -1;
    }
}

// Item ids come from an atomic counter, so callers on different threads get distinct ids. Example:
// a Preamp request with a 4-byte payload is 22 bytes long and has 4 in its length field.
FerrowDriver::QueueItem* FerrowDriver::makeItem(Command code, const QByteArray& payload, bool wait,
                                                quint32 timeoutMs, quint32 argument)
{
    auto* item = new QueueItem;
    item->wait = wait;
    item->timeoutMs = timeoutMs;
    item->id = m_nextId++;
    item->sentTime = now();
    std::array<unsigned char, commandHeaderSize> header{};
    header[0] = deviceId;
    header[1] = marker;
    putU16(header.data() + codeOffset, code);
    putU16(header.data() + lengthOffset, static_cast<quint16>(payload.size()));
    putU32(header.data() + argumentOffset, argument);
    putU32(header.data() + statusOffset, statusOk);
    item->data = toBytes(header) + payload;
    return item;
}

// A waiting item comes back through waitCmd; the caller then owns it again.
bool FerrowDriver::addInQueue(QueueItem* item)
{
    if (!item)
        return false;
    QMutexLocker lock(&m_sendLock);
    // When closed, a non-waiting item is deleted, while a waiting one is filed as given up so the
    // caller's waitCmd still finds it and deletes it.
    if (!isOpen()) {
        if (!item->wait) {
            delete item;
            return false;
        }
        QMutexLocker pendingLock(&m_pendingLock);
        item->status = -1;
        m_pendingList.append(item);
        return false;
    }
    m_sendQueue.append(item);
    return true;
}

// Polls rather than blocks, and returns only an item whose status is 1 or -1; after close or
// abort, failWaiting supplies that -1.
FerrowDriver::QueueItem* FerrowDriver::waitCmd(quint64 id)
{
    for (;;) {
        {
            QMutexLocker lock(&m_pendingLock);
            for (int i = 0; i < m_pendingList.size(); ++i) {
                QueueItem* item = m_pendingList.at(i);
                if (item->id == id && item->status != 0) {
                    m_pendingList.removeAt(i);
                    return item;
                }
            }
        }
        if (!isOpen() && !isRunning())
            failWaiting();
        else
            QThread::msleep(waitPollMs);
    }
}

void FerrowDriver::run()
{
    while (isOpen()) {
        sendQueued();
        QByteArray reply;
        for (int i = 0; i < repliesPerTurn && m_device->read(reply); ++i) {
            // A reply needs its 2-byte code at offset 2, so anything under 4 bytes is skipped;
            // band-scope datagrams answer no request.
            if (reply.size() < codeOffset + 2 || u16(bytes(reply) + codeOffset) == typeBandScope)
                continue;
            commandProcess(reply);
        }
        // Runs even on turns without replies, so timeouts are found while the receiver stays
        // silent.
        updateCommand();
        QThread::msleep(turnSleepMs);
    }
}

void FerrowDriver::sendQueued()
{
    QMutexLocker lock(&m_sendLock);
    for (QueueItem* item : qAsConst(m_sendQueue)) {
        // Reset on every hand-over, so each re-send gets a full timeout again.
        item->sentTime = now();
        m_device->write(item->data);
        QMutexLocker pendingLock(&m_pendingLock);
        m_pendingList.append(item);
    }
    m_sendQueue.clear();
}

// One reply answers every unanswered request with its code; a request given up
// stays given up.
void FerrowDriver::commandProcess(const QByteArray& reply)
{
    // Matching is by code alone: two unanswered Freq requests are both settled by one Freq reply.
    const quint16 code = u16(bytes(reply) + codeOffset);
    const qint64 time = now();
    QList<QueueItem*> late;
    {
        QMutexLocker lock(&m_pendingLock);
        QList<QueueItem*> remove;
        for (QueueItem* item : qAsConst(m_pendingList)) {
            if (item->status != 0)
                continue;
            if (u16(bytes(item->data) + codeOffset) == code) {
                if (item->wait) {
                    item->status = 1;
                    // The whole reply replaces the request bytes; waiting callers read the status
                    // and payload from it.
                    item->data = reply;
                } else {
                    remove.append(item);
                }
            } else if (timeoutRule(item, time, late)) {
                remove.append(item);
            }
        }
        dropPending(remove, late);
    }
    // Re-queued only after the pending lock is released, because requeueLate takes the send lock
    // and sendQueued takes the two locks in the opposite order.
    requeueLate(late);
}

void FerrowDriver::updateCommand()
{
    const qint64 time = now();
    QList<QueueItem*> late;
    {
        QMutexLocker lock(&m_pendingLock);
        QList<QueueItem*> remove;
        for (QueueItem* item : qAsConst(m_pendingList)) {
            if (item->status == 0 && timeoutRule(item, time, late))
                remove.append(item);
        }
        dropPending(remove, late);
    }
    requeueLate(late);
}

// Called with the pending lock held. Late items live on: they are re-sent.
void FerrowDriver::dropPending(const QList<QueueItem*>& remove, const QList<QueueItem*>& late)
{
    // Late items are only unlinked, since they go back to the send queue; a waiting item that is
    // given up is never in remove and stays for waitCmd.
    for (QueueItem* item : remove) {
        m_pendingList.removeOne(item);
        if (!late.contains(item))
            delete item;
    }
}

// True when the item leaves the pending list: to be re-sent (it is then in `late`)
// or given up with nobody waiting for it.
bool FerrowDriver::timeoutRule(QueueItem* item, qint64 time, QList<QueueItem*>& late)
{
    // Age in whole milliseconds; e.g. with timeoutMs 20, an item sent 25 ms ago is late and one
    // sent 19.9 ms ago is not.
    if ((time - item->sentTime) / 1000000 < item->timeoutMs)
        return false;
    // resendCount climbs to 5; when the fifth re-send times out as well, the item is given up.
    if (item->resendCount < maxResends) {
        ++item->resendCount;
        late.append(item);
        return true;
    }
    item->status = -1;
    // A waiting item stays listed with -1 so waitCmd finds it; a non-waiting one is removed and
    // deleted.
    return !item->wait;
}

// Late requests go out ahead of newer ones but keep their own order, so an older
// setting can never overtake a newer one of the same kind.
void FerrowDriver::requeueLate(QList<QueueItem*>& late)
{
    if (late.isEmpty())
        return;
    QMutexLocker lock(&m_sendLock);
    // Prepending from the back keeps late's order at the head; e.g. late A, B ahead of queued C
    // gives A, B, C.
    for (int i = late.size() - 1; i >= 0; --i)
        m_sendQueue.prepend(late.at(i));
}

// Nobody waits for this item; it is deleted when the link is closed.
void FerrowDriver::send(Command code, const QByteArray& payload, quint32 argument)
{
    addInQueue(makeItem(code, payload, false, commandTimeoutMs, argument));
}

// Offsets below are those of the whole request, header included.
QByteArray FerrowDriver::startPayload(int rateIndex, int receivers) const
{
    // rateIndex must already be 0..3, as Start ensures. The request is built full-size so the
    // offsets match the wire, then the header is cut off; e.g. request byte 54 is payload byte 36.
    std::array<unsigned char, commandHeaderSize + startPayloadSize> request{};
    unsigned char* p = request.data();
    const FerrowTimeDelays& delays = *ferrowTimeDelays[rateIndex];
    for (int i = 0; i < 8; ++i)
        putU32(p + 18 + 4 * i, delays[i]);
    putU16(p + 54, static_cast<quint16>(receivers));
    // The same decimation and CIC gain go to both channel fields.
    putU16(p + 56, decimateList[rateIndex]);
    putU16(p + 58, decimateList[rateIndex]);
    p[64] = cicGainList[rateIndex];
    p[65] = cicGainList[rateIndex];
    return toBytes(request).mid(commandHeaderSize);
}

bool FerrowDriver::Start(int rateIndex, int receivers)
{
    if (isStart())
        return true;
    if (!isOpen())
        return false;
    rateIndex = ferrowRateIndex(rateIndex);
    // The receiver has two DDC channels.
    receivers = qBound(1, receivers, 2);
    RootCoefficient coefficients;
    bool crcOk = false;
    // The calibration read waits for its reply, so the gain applied below uses fresh corrections
    // when it succeeds; its outcome does not stop the start.
    readRootCalibrations(&coefficients, &crcOk);
    // Re-sends the stored attenuator state: index 0 means the attenuator is on.
    setPreamp(m_attenuatorOn ? 0 : 1);
    setLpf(true);
    QueueItem* item = makeItem(CmdStart, startPayload(rateIndex, receivers), true, commandTimeoutMs);
    m_started = true;
    if (m_dsp)
        m_dsp->open();
    applyGain();
    // A restarted receiver may number its packets afresh; without this the link
    // would drop and leave unacknowledged the first 33 packets of every restart.
    m_device->resync();
    // Queued only after resync, so the link is ready for fresh numbering before the receiver can
    // start sending.
    addInQueue(item);
    QueueItem* done = waitCmd(item->id);
    const bool answered = done->status == 1;
    // The caller owns whatever waitCmd returns, answered or given up.
    delete done;
    return answered;
}

bool FerrowDriver::Stop()
{
    if (!isStart() || !isOpen())
        return false;
    QueueItem* item = makeItem(CmdStop, u32Payload(0), true, commandTimeoutMs);
    // Cleared before the reply, so the DSP is closed whatever the outcome.
    m_started = false;
    addInQueue(item);
    QueueItem* done = waitCmd(item->id);
    const bool answered = done->status == 1;
    delete done;
    if (m_dsp)
        m_dsp->close();
    return answered;
}

void FerrowDriver::setPreamp(unsigned int index)
{
    if (!isOpen())
        return;
    // Any nonzero index turns the attenuator off and sends 1; the gain then follows the level
    // correction for the new state.
    m_attenuatorOn = index == 0;
    send(CmdPreamp, u32Payload(index != 0 ? 1 : 0));
    applyGain();
}

void FerrowDriver::setLpf(bool on)
{
    if (isOpen())
        send(CmdLpf, u32Payload(on ? 1 : 0));
}

void FerrowDriver::setExtCtrl(unsigned int bits)
{
    if (isOpen())
        send(CmdExtCtrl, u32Payload(bits));
}

void FerrowDriver::setFrontEnd(unsigned short value)
{
    if (!isOpen())
        return;
    qDebug() << "void FerrowDriver::setFrontEnd(quint16)" << value;
    send(CmdFrontEnd, u32Payload(value));
}

void FerrowDriver::setFreq(unsigned int receiver, double hz)
{
    // Only receivers 0 and 1 exist, and the receiver index travels in the header's argument field.
    if (!isOpen() || receiver > 1)
        return;
    if (!std::isfinite(hz) || hz < 0.0) {
        qWarning() << Q_FUNC_INFO << "frequency refused:" << hz;
        return;
    }
    // Sent as truncated tenths of a hertz, capped at maxTenthsHz; e.g. 7.1 MHz becomes 71000000.
    const double tenths = std::min(hz * 10.0, static_cast<double>(maxTenthsHz));
    std::array<unsigned char, 8> payload{};
    putU64(payload.data(), static_cast<quint64>(tenths));
    send(CmdFreq, toBytes(payload), receiver);
    applyGain();
}

// False when no good reply came. True once the reply arrived, even when crcOk then reports the
// block unusable. Only a block with a matching CRC and sane values replaces the stored
// coefficients.
bool FerrowDriver::readRootCalibrations(FerrowDriver::RootCoefficient* coefficients, bool* crcOk)
{
    if (!isOpen())
        return false;
    QueueItem* item = makeItem(CmdCalibration, QByteArray(), true, calibrationTimeoutMs);
    addInQueue(item);
    QueueItem* done = waitCmd(item->id);
    const QByteArray reply = done->data;
    const bool answered = done->status == 1;
    delete done;
    if (!answered || reply.size() < statusOffset + 4 || u32(bytes(reply) + statusOffset) != statusOk)
        return false;
    // With no output pointer, only the status is checked and crcOk is left untouched.
    if (!coefficients)
        return true;
    if (reply.size() < calibrationReplySize) {
        qWarning() << Q_FUNC_INFO << "calibration reply of" << reply.size() << "bytes ignored";
        if (crcOk)
            *crcOk = false;
        return false;
    }
    const unsigned char* data = bytes(reply);
    const quint32 crc = Crc32::compute(data + calibrationDataOffset, calibrationReplySize - calibrationDataOffset);
    if (crc != u32(data + calibrationCrcOffset)) {
        if (crcOk)
            *crcOk = false;
        return true;
    }
    RootCoefficient read;
    if (!decodeCalibration(data, &read)) {
        qWarning() << Q_FUNC_INFO << "calibration block with a value that is not a number or beyond"
                   << maxLevelCorrectionDb << "dB refused; the previous corrections stay";
        if (crcOk)
            *crcOk = false;
        return true;
    }
    {
        // Locked so that rootCoefficient readers on other threads see the whole struct.
        QMutexLocker lock(&m_coefficientLock);
        m_rootCoefficient = read;
    }
    *coefficients = read;
    if (crcOk)
        *crcOk = true;
    return true;
}

bool FerrowDriver::information(FerrowInfoRecord* record)
{
    if (!isOpen())
        return false;
    QueueItem* item = makeItem(CmdInformation, QByteArray(), true, informationTimeoutMs);
    addInQueue(item);
    QueueItem* done = waitCmd(item->id);
    // Only a reply of exactly 54 bytes is accepted; its 36-byte record follows the header.
    const bool ok = done->status == 1 && done->data.size() == informationReplySize;
    if (ok && record)
        std::memcpy(record->data(), done->data.constData() + commandHeaderSize, informationRecordSize);
    delete done;
    return ok;
}

// False when a value of the block is unusable: the stream gain is made from the level
// corrections, and a NaN or infinite gain would turn every sample after it into NaN.
bool FerrowDriver::decodeCalibration(const unsigned char* data, RootCoefficient* out)
{
    for (int i = 0; i < calibrationLevelCount; ++i) {
        const double dB = f64(data + calibrationDataOffset + 8 * i);
        if (!std::isfinite(dB) || std::fabs(dB) > maxLevelCorrectionDb)
            return false;
        out->levelCorrection[i] = dB;
    }
    // Each correction is 8 bytes, so the coefficient sits at byte 22 + 64 = 86.
    const double coefficient = f64(data + calibrationDataOffset + 8 * calibrationLevelCount);
    if (!std::isfinite(coefficient))
        return false;
    // Percentage deviation from 1; e.g. a coefficient of 1.00002 gives 0.002.
    out->frequencyCorrection = (coefficient - 1.0) * 100.0;
    // Checked again because a huge but finite coefficient can overflow to infinity here.
    return std::isfinite(out->frequencyCorrection);
}

FerrowDriver::RootCoefficient FerrowDriver::rootCoefficient() const
{
    QMutexLocker lock(&m_coefficientLock);
    return m_rootCoefficient;
}

double FerrowDriver::selectedLevelCorrection() const
{
    const RootCoefficient coefficients = rootCoefficient();
    // Correction index 0 applies with the attenuator on, index 1 with it off.
    return coefficients.levelCorrection[m_attenuatorOn ? 0 : 1];
}

void FerrowDriver::applyGain()
{
    // Called on start, on each preamp change and on each frequency change, so the link's scale
    // follows the current state.
    m_device->setPreampCoeff(selectedLevelCorrection());
}
