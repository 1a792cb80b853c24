#ifndef OGGREADER_H
#define OGGREADER_H

#include <QByteArray>
#include <QList>

// Splits an Ogg stream of one logical bitstream into its packets, checking page
// magic and checksums; packets may span pages.
class OggReader
{
public:
    explicit OggReader(const QByteArray& stream);

    bool isValid() const { return m_valid; }
    const QList<QByteArray>& packets() const { return m_packets; }

private:
    QList<QByteArray> m_packets;
    bool m_valid = true;
};

#endif // OGGREADER_H
