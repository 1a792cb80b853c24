/*
 * Runs a thread that takes whatever the byte ring holds, up to 2 MiB at a time, and passes each
 * byte through a state machine guarded by `m_lock`. The machine hunts for 0x55, counts the
 * preamble, skips one byte, reads the ADC word and then assembles I/Q pairs. Finished samples fill
 * a 512-entry block, which is scaled and handed to the engine each time it wraps. `reset`, the two
 * setters and `parse` all take the same lock, so settings change only between chunks.
 */
#include "quillonparser.h"

#include <QDebug>

#include <memory>

#include "autopreamp.h"
#include "realtimescheduling.h"
#include "sondrelabstract.h"

QuillonParser::QuillonParser(RingBufferEvent<char>* input, SondrelAbstract* dsp, AutoPreamp* preamp,
                             QObject* parent)
    : QThread(parent), m_input(input), m_dsp(dsp), m_preamp(preamp), m_block(BlockSize)
{
}

QuillonParser::~QuillonParser()
{
    close();
}

void QuillonParser::open()
{
    if (m_running.load())
        return;
    // Resetting before the thread starts means a restart begins hunting with an empty block rather
    // than finishing a stale packet.
    reset();
    m_running.store(true);
    start(QThread::TimeCriticalPriority);
}

void QuillonParser::close()
{
    // Only the call that flips the flag from true to false waits for the thread, so repeated
    // `close` calls, including the one in the destructor, return at once.
    if (!m_running.exchange(false))
        return;
    wait();
}

void QuillonParser::reset()
{
    QMutexLocker lock(&m_lock);
    m_fill = 0;
    m_state = Hunt;
}

void QuillonParser::setPreampCoeff(double factor)
{
    QMutexLocker lock(&m_lock);
    m_factor = factor;
}

void QuillonParser::set16bitMode(bool enable)
{
    QMutexLocker lock(&m_lock);
    m_sixteenBit = enable;
}

void QuillonParser::run()
{
    // Real-time like the USB reader: the two share the ring's copy lock, and an ordinary
    // parser preempted while holding it on a busy machine would hold the reader up past
    // what its queued transfers cover.
    RealtimeScheduling::requestForThisThread();
    // The ring is emptied by whoever starts this thread, before the producer starts.
    std::unique_ptr<char[]> work(new char[WorkSize]());
    while (m_running.load()) {
        // The thread blocks only while the ring is empty, for at most `WaitMs`. It then checks
        // `m_running` again, so `close` returns within about 10 ms.
        if (m_input->readCount() == 0 && !m_input->waitForData(WaitMs))
            continue;
        const unsigned int n = std::min(m_input->readCount(), WorkSize);
        if (n == 0 || !m_input->read(work.get(), n))
            continue;
        parse(work.get(), int(n));
    }
}

void QuillonParser::parse(const char* data, int size)
{
    QMutexLocker lock(&m_lock);
    for (int i = 0; i < size; ++i)
        doByte(qint8(data[i]));
}

void QuillonParser::doByte(qint8 value)
{
    const quint8 byte = quint8(value);
    switch (m_state) {
    case Hunt:
        if (byte == 0x55) {
            m_state = Preamble;
            m_count = 0;
        }
        return;
    case Preamble:
        if (byte == 0x55) {
            ++m_count;
            return;
        }
        // The first 0x55 entered this state with a count of 0, so `m_count` counts only the extra
        // ones. In 16-bit mode `> 1` needs three 0x55 in all; in 24-bit mode `> 2` needs four.
        if (byte == 0x01 && m_count > (m_sixteenBit ? 1 : 2)) {
            m_state = Skip;
            return;
        }
        m_state = Hunt;
        if (!m_sixteenBit)
            qDebug() << Q_FUNC_INFO << "None SYNC";
        return;
    case Skip:
        m_state = AdcWord;
        m_count = 0;
        m_adcWord = 0;
        return;
    case AdcWord:
        if (m_count++ == 0) {
            m_adcWord = byte;
            return;
        }
        // The word is little-endian: the bytes 0x34 then 0x12 give 0x1234.
        m_adcWord = quint16(m_adcWord | (byte << 8));
        m_state = Payload;
        m_count = 0;
        m_pairPos = 0;
        m_preamp->setAdcValue(m_adcWord);
        return;
    case Payload:
        // The count runs from 1 to 504 over the payload. The 505th byte must be 0x55, and it
        // counts as the first preamble byte of the next packet.
        if (++m_count <= PayloadSize) {
            payloadByte(byte);
            return;
        }
        if (byte == 0x55) {
            m_state = Preamble;
            m_count = 0;
            return;
        }
        m_state = Hunt;
        if (!m_sixteenBit)
            qDebug() << Q_FUNC_INFO << "None SYNC";
        return;
    }
}

void QuillonParser::payloadByte(quint8 byte)
{
    // Each value fills a 32-bit integer from its top, so full scale is near 2^31.
    const int bytesPerValue = m_sixteenBit ? 2 : 3;
    const int pairSize = 2 * bytesPerValue;
    const int pos = m_pairPos;
    if (pos == 0) {
        m_i = 0;
        m_q = 0;
    }
    // Bytes arrive lowest first and the last one lands in the top byte, so the sign comes from the
    // highest byte. For 24-bit values, positions 0, 1 and 2 shift by 8, 16 and 24, and Q's
    // positions 3 to 5 repeat that. For 16-bit values the shifts are 16 and 24.
    const int shift = 8 * (4 - bytesPerValue + pos % bytesPerValue);
    const quint32 bits = quint32(byte) << shift;
    if (pos < bytesPerValue)
        m_i = qint32(quint32(m_i) | bits);
    else
        m_q = qint32(quint32(m_q) | bits);
    if (++m_pairPos < pairSize)
        return;
    m_pairPos = 0;
    m_block[m_fill] = Complex{double(m_i), double(m_q)};
    // The mask wraps only because `BlockSize` is a power of two: 511 + 1 becomes 0.
    m_fill = (m_fill + 1) & (BlockSize - 1);
    if (m_fill == 0)
        completeBlock();
}

void QuillonParser::completeBlock()
{
    // The scale is read when the block completes, so a new factor or mode applies to the whole
    // block, including samples assembled earlier. With a factor of 1.0, a 24-bit value of 8388607
    // placed in the top three bytes comes out as 1.0.
    const double scale = m_factor * (m_sixteenBit ? Scale16 : Scale24);
    for (Complex& c : m_block) {
        c.re *= scale;
        c.im *= scale;
    }
    // The block is scaled in place and handed over as is; the next samples overwrite it from index
    // 0.
    m_dsp->callbackRx(m_block.data(), nullptr, BlockSize, 0);
}
