#ifndef CMDHDR_H
#define CMDHDR_H

#include <QByteArray>
#include <QtEndian>

#include <cstring>

// The 18-byte header of every command request and answer of the transceivers and the
// network DDC receiver; the payload follows it. All fields little-endian on the wire.
struct CMD_HDR {
    static constexpr int size = 18;
    static constexpr quint8 markerValue = 0xFF;

    quint8 id = 0;      // device id (boot-loader id for boot-loader requests)
    quint8 marker = markerValue;
    quint16 code = 0;   // command code; an answer repeats its request's code
    quint16 length = 0; // payload bytes after the header
    quint32 arg = 0;    // command-specific argument
    quint32 status = 0; // request: the revision's request value; answer: success or failure
    quint32 check = 0;  // revision A: CRC-32 of the whole request taken with this field 0

    // Writes the header into the first 18 bytes of `out` (which must hold them).
    void write(char* out) const
    {
        out[0] = static_cast<char>(id);
        out[1] = static_cast<char>(marker);
        qToLittleEndian<quint16>(code, out + 2);
        qToLittleEndian<quint16>(length, out + 4);
        qToLittleEndian<quint32>(arg, out + 6);
        qToLittleEndian<quint32>(status, out + 10);
        qToLittleEndian<quint32>(check, out + 14);
    }

    // Reads a header; false (and nothing read) when the datagram is shorter than one.
    static bool read(const QByteArray& datagram, CMD_HDR* header)
    {
        if (datagram.size() < size)
            return false;
        const char* in = datagram.constData();
        header->id = static_cast<quint8>(in[0]);
        header->marker = static_cast<quint8>(in[1]);
        header->code = qFromLittleEndian<quint16>(in + 2);
        header->length = qFromLittleEndian<quint16>(in + 4);
        header->arg = qFromLittleEndian<quint32>(in + 6);
        header->status = qFromLittleEndian<quint32>(in + 10);
        header->check = qFromLittleEndian<quint32>(in + 14);
        return true;
    }

    // The command code of a datagram long enough to carry a header, else -1.
    static int codeOf(const QByteArray& datagram)
    {
        if (datagram.size() < size)
            return -1;
        return qFromLittleEndian<quint16>(datagram.constData() + 2);
    }
};

#endif // CMDHDR_H
