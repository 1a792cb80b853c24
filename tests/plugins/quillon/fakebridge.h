/*
 * Wraps the fake libftdi1's C calls in Qt types for the tests. reset installs the emulated
 * bridges, and frames, state and eeprom copy out what a bridge has received, counted or stored.
 * frame and control build the hex text that the received frames are compared with.
 */
#ifndef FAKEBRIDGE_H
#define FAKEBRIDGE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

#include "fakeftdi.h"

// The emulated bridges of the fake libftdi1, seen from a test.
namespace FakeBridge {

inline void reset(const std::vector<std::pair<const char*, const char*>>& bridges)
{
    // Everything is cleared first, so only the bridges listed here exist afterwards, with fresh
    // counters.
    fakeftdi_reset();
    for (const auto& b : bridges)
        fakeftdi_add_bridge(b.first, b.second);
}

// Every frame received so far, in hex.
inline QStringList frames(const char* serial)
{
    // With a null buffer the call only returns the frame count, which sizes the buffer for the
    // second call.
    const int count = fakeftdi_frames(serial, nullptr, 0);
    // Each frame is 11 bytes: the six-byte preamble, one code byte and a four-byte argument.
    QByteArray bytes(count * 11, '\0');
    fakeftdi_frames(serial, reinterpret_cast<unsigned char*>(bytes.data()), count);
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QString::fromLatin1(bytes.mid(i * 11, 11).toHex());
    return list;
}

inline FakeFtdiState state(const char* serial)
{
    FakeFtdiState s {};
    fakeftdi_state(serial, &s);
    return s;
}

inline QString frame(int code, quint32 argument)
{
    // The argument goes least significant byte first, so frame(1, 0x03C00000) gives "555555555501"
    // "01" "0000c003".
    QByteArray f = QByteArray::fromHex("555555555501");
    f += char(code);
    for (int i = 0; i < 4; ++i)
        f += char((argument >> (8 * i)) & 0xFF);
    return QString::fromLatin1(f.toHex());
}

inline QString control(quint32 word) { return frame(2, word); }

inline QByteArray eeprom(const char* serial)
{
    QByteArray image(256, '\0');
    fakeftdi_eeprom(serial, reinterpret_cast<unsigned char*>(image.data()), image.size());
    return image;
}

} // namespace FakeBridge

#endif // FAKEBRIDGE_H
