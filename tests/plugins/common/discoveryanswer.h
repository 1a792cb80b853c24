/*
 * Builds a 22-byte search answer. Byte 0 is the model id and bytes 1 to 3 are fixed. The number
 * goes least significant byte first in bytes 4 to 7, the two codes in bytes 8 and 9, the IPv4
 * address most significant byte first in bytes 10 to 13, and port and busy, each low byte first,
 * in bytes 18 to 21. Bytes 14 to 17 stay zero.
 */
#ifndef DISCOVERYANSWER_H
#define DISCOVERYANSWER_H

#include <QByteArray>
#include <QHostAddress>

// A well-formed answer to a search; tests change single bytes of it.
inline QByteArray answer(quint8 id, quint32 number, quint8 code1, quint8 code2, QHostAddress address,
                         quint16 port, quint16 busy)
{
    QByteArray a(22, '\0');
    a[0] = char(id);
    a[1] = char(0xFF);
    a[2] = 0x01;
    a[3] = 0x1A;
    for (int i = 0; i < 4; ++i)
        a[4 + i] = char(number >> (8 * i));
    a[8] = char(code1);
    a[9] = char(code2);
    const quint32 ip = address.toIPv4Address();
    for (int i = 0; i < 4; ++i)
        a[10 + i] = char(ip >> (24 - 8 * i));
    a[18] = char(port);
    a[19] = char(port >> 8);
    a[20] = char(busy);
    a[21] = char(busy >> 8);
    return a;
}

#endif // DISCOVERYANSWER_H
