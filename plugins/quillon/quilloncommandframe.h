#ifndef QUILLONCOMMANDFRAME_H
#define QUILLONCOMMANDFRAME_H

#include <QByteArray>
#include <QtGlobal>

enum class QuillonCommandCode : quint8 {
    Frequency = 1,
    Control = 2,
    AdcRegister = 3,
    Attenuator = 4,
};

// One command to the receiver: five 0x55, the marker 0x01, the command code and a
// little-endian 32-bit argument, 11 bytes written in one go.
struct QuillonCommandFrame
{
    static constexpr int Size = 11;
    static constexpr quint8 Preamble = 0x55;
    static constexpr quint8 Marker = 0x01;
    // The tuning word's clock.
    static constexpr double ClockHz = 122880000.0;

    // Bits of the control word.
    struct Control {
        quint16 rateId = 0;
        bool bypass = false;
        bool sixteenBit = false;
        bool started = false;
        bool spiMode = false;
        bool adcReset = false;
    };

    static QByteArray make(QuillonCommandCode code, quint32 argument);
    // Hz (finite) as the phase-accumulator word; it wraps at the clock.
    static quint32 frequencyWord(double hz);
    static quint32 controlWord(const Control& control);
};

#endif // QUILLONCOMMANDFRAME_H
