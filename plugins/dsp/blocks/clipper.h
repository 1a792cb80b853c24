#ifndef CLIPPER_H
#define CLIPPER_H

#include "norlundcomplex.h"

// Hard clipper: clamps I and Q separately to [-1, 1] when enabled.
class Clipper
{
public:
    void setEnable(bool enable) { m_enabled = enable; }
    bool enable() const { return m_enabled; }
    void process(Complex64f* data, unsigned int n);

private:
    bool m_enabled = false;
};

#endif // CLIPPER_H
