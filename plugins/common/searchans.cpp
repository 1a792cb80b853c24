/*
 * Checks and decodes one discovery answer. parse screens the model, then the size, then the port,
 * and only then fills the Receiver. The small helpers read little-endian numbers, and serialText
 * builds the serial string.
 */
#include "searchans.h"

namespace {

quint16 u16At(const uchar* b, int at)
{
    // The byte at `at` is the low byte; for example, bytes 0x01 0x1A give 0x1A01.
    return quint16(b[at] | (b[at + 1] << 8));
}

quint32 u32At(const uchar* b, int at)
{
    return quint32(b[at]) | quint32(b[at + 1]) << 8 | quint32(b[at + 2]) << 16 | quint32(b[at + 3]) << 24;
}

} // namespace

SEARCH_ANS::Verdict SEARCH_ANS::parse(const QByteArray& datagram, const DiscoveryProfile& profile, Receiver* out)
{
    const auto* b = reinterpret_cast<const uchar*>(datagram.constData());
    // The model test comes first, so a foreign datagram, even a short one, is dropped quietly as
    // OtherModel rather than logged as too short.
    if (datagram.size() < 4 || b[0] != profile.deviceId || b[1] != 0xFF || u16At(b, 2) != code)
        return OtherModel;
    if (datagram.size() < minSize)
        return TooShort;

    // The address alone is big-endian: byte 10 becomes the top byte of the IPv4 number.
    const quint32 address = quint32(b[10]) << 24 | quint32(b[11]) << 16 | quint32(b[12]) << 8 | b[13];
    const quint16 port = u16At(b, 18);
    if (port == 0 || port == 0xFFFF)
        return BadPort;

    // A zero busy word marks the device free; any other value marks it busy.
    out->available = u16At(b, 20) == 0;
    out->model = profile.model;
    out->serial = serialText(profile.serialPrefix, b[8], b[9], u32At(b, 4));
    out->address = QHostAddress(address);
    out->port = port;
    return Accepted;
}

QString SEARCH_ANS::serialText(const QString& prefix, quint8 code1, quint8 code2, quint32 number)
{
    return prefix + QStringLiteral("%1%2%3")
                        .arg(code1, 2, 16, QLatin1Char('0'))
                        .arg(code2, 2, 16, QLatin1Char('0'))
                        .arg(number, 5, 10, QLatin1Char('0'));
}
