#ifndef DECIMATOR64F_H
#define DECIMATOR64F_H

#include <array>

#include "halfband64f.h"
#include "norlundcomplex.h"

// A cascade of half-band stages that brings a source rate down by powers of two
// towards a destination rate, computing only the samples it keeps. It halves while the
// result either equals the destination or stays at least twice it, so what is left for
// a rational resampler afterwards is a ratio below 2 (or none at all). Every stage
// passes [-pass, pass] Hz flat and keeps whatever would fold into that band below the
// attenuation asked; the last stage's transition is centred on half its output rate.
class Decimator64f
{
public:
    static constexpr int MaxStages = 12;

    // Designs the stages and returns the rate they leave (the source rate itself when
    // no stage applies, then process() copies nothing and returns n).
    double init(double srcRate, double dstRate, double pass, double attenuationDb);
    void clear();
    // In place; returns the number of samples left.
    int process(Complex64f* data, int n);

    int stages() const { return m_stages; }
    double outputRate() const { return m_outputRate; }
    const HalfBand64f& stage(int i) const { return m_stage[size_t(i)]; }

private:
    std::array<HalfBand64f, MaxStages> m_stage;
    int m_stages = 0;
    double m_outputRate = 0.0;
};

#endif // DECIMATOR64F_H
