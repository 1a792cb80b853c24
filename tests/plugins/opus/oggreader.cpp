/*
 * Walks an Ogg byte stream one page at a time, checking each page's capture pattern, its lengths
 * and its checksum, and joins lacing segments into packets. The first failure marks the reader
 * invalid and stops, keeping any packets already collected.
 */
#include "oggreader.h"

#include <QtEndian>

#include "oggwriter.h"

OggReader::OggReader(const QByteArray& stream)
{
    QByteArray partial;
    int pos = 0;
    while (pos < stream.size()) {
        if (stream.size() - pos < 27 || stream.mid(pos, 4) != "OggS") {
            m_valid = false;
            return;
        }
        // Byte 26 holds the segment count, and the lacing table of that many bytes follows the
        // 27-byte fixed header.
        const int segments = quint8(stream[pos + 26]);
        const int headerSize = 27 + segments;
        if (stream.size() - pos < headerSize) {
            m_valid = false;
            return;
        }
        int bodySize = 0;
        for (int i = 0; i < segments; ++i)
            bodySize += quint8(stream[pos + 27 + i]);
        if (stream.size() - pos < headerSize + bodySize) {
            m_valid = false;
            return;
        }
        QByteArray page = stream.mid(pos, headerSize + bodySize);
        // The stored checksum was computed with its own four bytes zeroed, so they are blanked
        // before OggWriter::crc is run again.
        const quint32 stored = qFromLittleEndian<quint32>(page.constData() + 22);
        page.replace(22, 4, QByteArray(4, '\0'));
        if (OggWriter::crc(page) != stored) {
            m_valid = false;
            return;
        }
        int body = pos + headerSize;
        for (int i = 0; i < segments; ++i) {
            const int lace = quint8(stream[pos + 27 + i]);
            partial.append(stream.mid(body, lace));
            body += lace;
            // A lace below 255 ends a packet; a lace of 255 continues it, possibly onto the next
            // page, which is why partial lives outside the page loop.
            if (lace < 255) {
                m_packets.append(partial);
                partial.clear();
            }
        }
        pos += headerSize + bodySize;
    }
}
