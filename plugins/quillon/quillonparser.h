#ifndef QUILLONPARSER_H
#define QUILLONPARSER_H

#include <QMutex>
#include <QThread>
#include <QVector>

#include <atomic>

#include "norlundcomplex.h"
#include "ringbufferevent.h"

class AutoPreamp;
class SondrelAbstract;

// The receiver's packet stream, parsed on a thread of its own: it takes whatever the
// byte ring holds, finds the packets byte by byte, turns the I/Q pairs (24- or 16-bit)
// into samples scaled to full scale 1.0 times the stream factor, hands every 512
// samples to the engine as receiver 0 and passes each packet's ADC peak word to the
// automatic preamplifier.
//
// Packet: at least three (16-bit) or four (24-bit) 0x55, 0x01, one unused byte, the
// ADC peak word (little-endian), 504 bytes of I/Q pairs; the next packet's preamble
// follows at once. A byte that does not fit sends the parser hunting for the next
// preamble; samples already assembled stay in the block.
class QuillonParser : public QThread
{
    Q_OBJECT
public:
    enum State { Hunt = 0, Preamble = 1, Skip = 2, AdcWord = 3, Payload = 4 };

    static constexpr int BlockSize = 512;
    static constexpr int PayloadSize = 504;
    static constexpr unsigned int WorkSize = 1u << 21;
    static constexpr int WaitMs = 10;
    static constexpr double Scale24 = 4.656613428188971e-10; // 1 / (8388607 * 256)
    static constexpr double Scale16 = 4.656754985961486e-10; // 1 / (32767 * 65536)

    // None of the pointers may be null; none is owned.
    QuillonParser(RingBufferEvent<char>* input, SondrelAbstract* dsp, AutoPreamp* preamp,
                  QObject* parent = nullptr);
    ~QuillonParser() override;

    void open();
    void close();
    bool isOpen() const { return m_running.load(); }
    void reset();
    void setPreampCoeff(double factor);
    void set16bitMode(bool enable);

    // Parses bytes on the calling thread, as the parser thread does with each chunk.
    void parse(const char* data, int size);
    State state() const { return m_state; }

protected:
    void run() override;

private:
    void doByte(qint8 byte);
    void payloadByte(quint8 byte);
    void completeBlock();

    std::atomic<bool> m_running{false};
    QMutex m_lock;
    RingBufferEvent<char>* const m_input;
    SondrelAbstract* const m_dsp;
    AutoPreamp* const m_preamp;
    double m_factor = 1.0;
    QVector<Complex> m_block;
    int m_fill = 0;
    State m_state = Hunt;
    int m_count = 0;
    int m_pairPos = 0;
    qint32 m_i = 0;
    qint32 m_q = 0;
    quint16 m_adcWord = 0;
    bool m_sixteenBit = true;
};

#endif // QUILLONPARSER_H
