#ifndef RINGSIZING_H
#define RINGSIZING_H

#include <algorithm>
#include <cmath>

// Sample rings between the engine's threads and the channels are sized by time at the
// device's rate, not for the top rate: half a second to a second of samples (a power
// of two), which is what the largest ring held at the top rate. At 192 kHz that is
// 2 MiB per ring instead of 32 MiB.
class RingSizing
{
public:
    static constexpr unsigned int Smallest = 1u << 15; // two of the largest blocks
    static constexpr unsigned int Largest = 1u << 21;
    static constexpr double Seconds = 0.5;

    static unsigned int forRate(double rate)
    {
        if (!(rate > 0.0) || !std::isfinite(rate))
            return Smallest;
        const double wanted = std::min(rate * Seconds, double(Largest));
        unsigned int size = Smallest;
        while (size < wanted)
            size <<= 1;
        return std::min(size, Largest);
    }

    RingSizing() = delete;
};

#endif // RINGSIZING_H
