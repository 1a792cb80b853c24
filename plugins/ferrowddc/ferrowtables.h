#ifndef FERROWTABLES_H
#define FERROWTABLES_H

#include <QVector>

#include <array>
#include <cstdint>

// The FerrowDDC receiver's fixed tables, all indexed by the rate index (0 to 3):
// the I/Q rates it offers, its two preamplifier steps and the values its Start
// request carries for each rate.

const QVector<float> ferrowSampleRates = {39062.5f, 78125.0f, 156250.0f, 312500.0f};

// dB; index 0 (-20 dB) is the attenuator on, index 1 (0 dB) off.
const QVector<int> ferrowPreamps = {-20, 0};

constexpr int ferrowRateCount = 4;

using FerrowTimeDelays = std::array<std::uint32_t, 8>;
constexpr FerrowTimeDelays ferrowTimeDelay39kHz = {15, 10, 8, 5, 3, 2, 2, 2};
constexpr FerrowTimeDelays ferrowTimeDelay78kHz = {10, 8, 5, 3, 2, 2, 2, 1};
constexpr FerrowTimeDelays ferrowTimeDelay156kHz = {8, 6, 4, 3, 2, 1, 1, 1};
constexpr FerrowTimeDelays ferrowTimeDelay312kHz = {5, 4, 3, 1, 1, 1, 1, 1};
constexpr std::array<const FerrowTimeDelays*, ferrowRateCount> ferrowTimeDelays = {
    &ferrowTimeDelay39kHz, &ferrowTimeDelay78kHz, &ferrowTimeDelay156kHz, &ferrowTimeDelay312kHz};
constexpr std::array<std::uint16_t, ferrowRateCount> decimateList = {0, 1, 2, 3};
constexpr std::array<std::uint8_t, ferrowRateCount> cicGainList = {0, 0, 0, 0};

// Any rate index the receiver does not offer is taken as the first one.
constexpr int ferrowRateIndex(int index)
{
    return index >= 0 && index < ferrowRateCount ? index : 0;
}

#endif // FERROWTABLES_H
