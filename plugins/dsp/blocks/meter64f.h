#ifndef METER64F_H
#define METER64F_H

#include "norlundcomplex.h"

// Level meter: the mean power per sample of each block in dB (-30 dB for a steady
// magnitude of 1, never below -140 dB), smoothed with a weight of 0.03 per block.
// Using the mean keeps the reading independent of how the stream is cut into blocks.
class Meter64f
{
public:
    void process(Complex64f* data, int n);
    double dbm() const { return m_dbm; }
    int status() const { return m_status; }

    static constexpr double Floor = -140.0;

private:
    int m_status = 0;
    double m_dbm = Floor;
    double m_smoothing = 0.03;
};

#endif // METER64F_H
