#ifndef PROBE_H
#define PROBE_H

#include <vector>

#include "norlundcomplex.h"

// One DSP block wrapped for the probe tool: it is fed the input block by block and
// appends whatever the block produces to out.
class Probe
{
public:
    virtual ~Probe() = default;

    // False for probes that only write something (a window table, say).
    virtual bool readsInput() const { return true; }
    virtual void process(Complex64f* in, int n, std::vector<Complex64f>& out) = 0;
    // Called once after the last block.
    virtual void finish(std::vector<Complex64f>& /*out*/) {}
};

#endif // PROBE_H
