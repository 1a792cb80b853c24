/*
 * Builds an Ogg Opus stream in memory. The constructor writes the OpusHead and OpusTags pages,
 * addPacket emits each audio packet on its own page one call late, and finish flushes the held
 * packet with the end-of-stream flag and returns the bytes. Every page goes through addPage, which
 * lays out the header, lacing and checksum and advances the page sequence.
 */
#include "oggwriter.h"

#include <QtEndian>

namespace {

void appendLe16(QByteArray& b, quint16 v)
{
    char raw[2];
    qToLittleEndian(v, raw);
    b.append(raw, 2);
}

void appendLe32(QByteArray& b, quint32 v)
{
    char raw[4];
    qToLittleEndian(v, raw);
    b.append(raw, 4);
}

void appendLe64(QByteArray& b, quint64 v)
{
    char raw[8];
    qToLittleEndian(v, raw);
    b.append(raw, 8);
}

} // namespace

OggWriter::OggWriter(int channels, int preSkip, quint32 inputRate)
{
    QByteArray head("OpusHead");
    head.append(char(1));
    head.append(char(channels));
    appendLe16(head, quint16(preSkip));
    appendLe32(head, inputRate);
    appendLe16(head, 0);     // output gain
    head.append(char(0));    // mapping family: mono or stereo
    // Flag 0x02 marks the beginning of the stream; header pages carry granule 0.
    addPage(head, 0x02, 0);

    QByteArray tags("OpusTags");
    const QByteArray vendor("valkor-test");
    appendLe32(tags, quint32(vendor.size()));
    tags.append(vendor);
    appendLe32(tags, 0);
    addPage(tags, 0x00, 0);
}

void OggWriter::addPacket(const QByteArray& packet, int samples)
{
    // Held back one step so that the last page can carry the end-of-stream flag.
    if (m_hasPending) {
        // The granule is cumulative, so 480-sample packets give pages at 480, 960, 1440 and so on.
        m_granule += m_pendingSamples;
        addPage(m_pending, 0x00, m_granule);
    }
    m_pending = packet;
    m_pendingSamples = samples;
    m_hasPending = true;
}

QByteArray OggWriter::finish()
{
    if (m_hasPending) {
        m_granule += m_pendingSamples;
        // Flag 0x04 marks the end of the stream. If no packet was ever added, the tags page stays
        // last and carries no such flag.
        addPage(m_pending, 0x04, m_granule);
        m_hasPending = false;
    }
    return m_stream;
}

void OggWriter::addPage(const QByteArray& packet, quint8 flags, qint64 granule)
{
    QByteArray lacing;
    int left = packet.size();
    // A 600-byte packet laces as 255, 255, 90; a 510-byte packet laces as 255, 255, 0, where the
    // trailing 0 closes the packet.
    while (left >= 255) {
        lacing.append(char(255));
        left -= 255;
    }
    lacing.append(char(left));

    QByteArray page("OggS");
    page.append(char(0));
    page.append(char(flags));
    appendLe64(page, quint64(granule));
    appendLe32(page, m_serial);
    appendLe32(page, m_sequence++);
    // Zeroed checksum placeholder: crc runs over the whole page with this field at zero, and the
    // result is then written back into it.
    appendLe32(page, 0);
    page.append(char(lacing.size()));
    page.append(lacing);
    page.append(packet);
    char checksum[4];
    qToLittleEndian(crc(page), checksum);
    page.replace(22, 4, checksum, 4);
    m_stream.append(page);
}

// CRC-32 with polynomial 0x04C11DB7, initial value 0, not reflected, over the page
// with its checksum field zero.
quint32 OggWriter::crc(const QByteArray& page)
{
    quint32 r = 0;
    for (char ch : page) {
        // Each byte enters the top of the register and is shifted out most significant bit first.
        r ^= quint32(quint8(ch)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    }
    return r;
}
