#ifndef MODULATORAM64F_H
#define MODULATORAM64F_H

#include "fastfir64f.h"
#include "norlundcomplex.h"

// AM for transmit: (x + 1) / 2 on I and Q, so silence is the carrier (0.5, 0.5), then
// a band filter of +-width.
class ModulatorAM64f
{
public:
    ModulatorAM64f();
    ModulatorAM64f(const ModulatorAM64f&) = delete;
    ModulatorAM64f& operator=(const ModulatorAM64f&) = delete;

    // Cycles per sample; the band is -|width| .. +|width|.
    void setWidth(double width);
    void clear();
    bool process(Complex64f* data, int n);

    const FastFir64f& filter() const { return m_fir; }

private:
    FastFir64f m_fir;
};

#endif // MODULATORAM64F_H
