#include "quilloncommandframe.h"

#include <cmath>

QByteArray QuillonCommandFrame::make(QuillonCommandCode code, quint32 argument)
{
    QByteArray frame(Size, '\0');
    for (int i = 0; i < 5; ++i)
        frame[i] = char(Preamble);
    frame[5] = char(Marker);
    frame[6] = char(code);
    for (int i = 0; i < 4; ++i)
        frame[7 + i] = char((argument >> (8 * i)) & 0xFFu);
    return frame;
}

quint32 QuillonCommandFrame::frequencyWord(double hz)
{
    // 2^32 / 122.88 MHz, truncated toward zero; only the low 32 bits travel, so the
    // phase word wraps and a frequency above the clock tunes its alias. The remainder
    // is taken in double (exact for whole numbers) to stay defined for any finite hz.
    constexpr double Wrap = 4294967296.0;
    double word = std::fmod(std::trunc(hz * 34.952533333333335), Wrap);
    if (word < 0)
        word += Wrap;
    return quint32(word);
}

quint32 QuillonCommandFrame::controlWord(const Control& c)
{
    return quint32(c.rateId) | (c.bypass ? 1u << 16 : 0u) | (c.sixteenBit ? 1u << 17 : 0u)
           | (c.started ? 1u << 19 : 0u) | (c.spiMode ? 1u << 30 : 0u) | (c.adcReset ? 1u << 31 : 0u);
}
