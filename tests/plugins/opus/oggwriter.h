#ifndef OGGWRITER_H
#define OGGWRITER_H

#include <QByteArray>
#include <QtGlobal>

// A minimal Ogg Opus stream: OpusHead and OpusTags pages, then one audio packet per
// page. Enough for opusdec to decode what the codec core produced.
class OggWriter
{
public:
    OggWriter(int channels, int preSkip, quint32 inputRate);

    // samples: per channel at 48 kHz, the granule step of this packet.
    void addPacket(const QByteArray& packet, int samples);
    // The whole stream; the last audio page carries the end-of-stream flag.
    QByteArray finish();

    static quint32 crc(const QByteArray& page);

private:
    void addPage(const QByteArray& packet, quint8 flags, qint64 granule);

    QByteArray m_stream;
    QByteArray m_pending;
    int m_pendingSamples = 0;
    bool m_hasPending = false;
    qint64 m_granule = 0;
    quint32 m_sequence = 0;
    const quint32 m_serial = 0x56414C4Bu;
};

#endif // OGGWRITER_H
