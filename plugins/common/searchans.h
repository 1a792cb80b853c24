#ifndef SEARCHANS_H
#define SEARCHANS_H

#include <QByteArray>
#include <QHostAddress>

#include "discoveryprofile.h"
#include "receiver.h"

// The discovery answer of a device. Only bytes 0-21 carry meaning:
// id byte, 0xFF, answer code 0x1A01, serial number (u32), two serial code bytes,
// the IPv4 address (network order), four unused bytes, the control port (u16) and
// the busy word (u16); multi-byte numbers little-endian.
struct SEARCH_ANS {
    static constexpr int minSize = 22;
    static constexpr quint16 code = 0x1A01;

    enum Verdict {
        Accepted,
        OtherModel,     // not an answer to this plug-in's request: dropped quietly
        TooShort,
        BadPort,        // 0, or 65535 whose stream port would not exist
    };

    // Checks one datagram and fills `out` when it is a sound answer of the profile's
    // model. The device's address is the one inside the answer, whoever sent it.
    static Verdict parse(const QByteArray& datagram, const DiscoveryProfile& profile, Receiver* out);
    // Prefix, the two code bytes as lower-case hex, the number in at least five digits.
    static QString serialText(const QString& prefix, quint8 code1, quint8 code2, quint32 number);
};

#endif // SEARCHANS_H
