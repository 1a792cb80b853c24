#ifndef KELDHDR_H
#define KELDHDR_H

#include <QtEndian>

#include <cstring>

// The device information record: 32 bytes of the answer to the information request
// (payload bytes 0-31). Byte ranges the transceivers do not read are kept raw.
struct KELD_HDR {
    static constexpr int size = 32;

    // statusBits
    static constexpr quint32 StatusValid = 0x001;
    static constexpr quint32 Pll1Locked = 0x002;
    static constexpr quint32 Pll2Locked = 0x004;
    static constexpr quint32 ExtRefOk = 0x008;
    static constexpr quint32 IntRefOk = 0x010;
    static constexpr quint32 VcxoOk = 0x040;
    static constexpr quint32 Pll2FeedbackOk = 0x080;
    static constexpr quint32 Pll2RefClockOk = 0x100;
    static constexpr quint32 RefModeInternal = 0x800;

    quint8 head[2] = {};        // bytes 0-1
    quint16 family = 0;         // 2 for the transceiver family
    quint16 firmwareMajor = 0;
    quint16 firmwareMinor = 0;
    quint8 middle[16] = {};     // bytes 8-23
    quint32 statusBits = 0;
    quint32 number = 0;

    // Fills the record from 32 bytes.
    void read(const char* in)
    {
        std::memcpy(head, in, sizeof head);
        family = qFromLittleEndian<quint16>(in + 2);
        firmwareMajor = qFromLittleEndian<quint16>(in + 4);
        firmwareMinor = qFromLittleEndian<quint16>(in + 6);
        std::memcpy(middle, in + 8, sizeof middle);
        statusBits = qFromLittleEndian<quint32>(in + 24);
        number = qFromLittleEndian<quint32>(in + 28);
    }

    // Writes the record as 32 bytes.
    void write(char* out) const
    {
        std::memcpy(out, head, sizeof head);
        qToLittleEndian<quint16>(family, out + 2);
        qToLittleEndian<quint16>(firmwareMajor, out + 4);
        qToLittleEndian<quint16>(firmwareMinor, out + 6);
        std::memcpy(out + 8, middle, sizeof middle);
        qToLittleEndian<quint32>(statusBits, out + 24);
        qToLittleEndian<quint32>(number, out + 28);
    }
};

#endif // KELDHDR_H
