#ifndef NB64F_H
#define NB64F_H

#include <atomic>

#include "norlundcomplex.h"

// Impulse noise blanker. A sample whose magnitude exceeds threshold x the running
// mean magnitude starts a blank of 7 outputs: with the output delayed by 2 samples,
// the inputs from two samples before the impulse to four after it become zeros.
//
// process() and setEnable() belong to the thread that runs the blanker. Any other
// thread switches it with requestEnable(): the latest request is applied at the start
// of the next process() call, between two blocks, never within one. A non-finite
// input sample enters the delay line and the mean as silence.
class Nb64f
{
public:
    Nb64f() = default;
    // Copies carry the state and any request not yet applied.
    Nb64f(const Nb64f& other);
    Nb64f& operator=(const Nb64f& other);

    // Unchanged: nothing. A change stores the flag and runs init().
    void setEnable(bool enable);
    bool enable() const { return m_enabled; }
    // Thread-safe; see the class comment.
    void requestEnable(bool enable);

    // Mean, positions, blank count and delay line back to their start; the threshold
    // and the flag stay.
    void init();
    bool process(Complex64f* data, int n);

    double threshold() const { return m_threshold; }
    double mean() const { return m_mean; }

private:
    enum Request : int { None = -1, Off = 0, On = 1 };
    static constexpr int Length = 8;
    void applyRequest();

    bool m_enabled = false;
    double m_threshold = 2.65;
    double m_mean = 1.0;
    int m_readPos = 2;
    int m_writePos = 0;
    int m_blankCount = 0;
    Complex64f m_line[Length] = {};
    std::atomic<int> m_request {None};
};

#endif // NB64F_H
