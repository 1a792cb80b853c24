#ifndef FFT64F_H
#define FFT64F_H

#include <QtGlobal>

#include "fftcore.h"
#include "norlundcomplex.h"

// In-place complex FFT of one power-of-two size (or, when asked, one made of twos,
// threes and fives), in double precision.
// The transform never scales; Mode chooses an explicit division by the size.
class FFT64f
{
public:
    enum Type : int { Forward = 0, Inverse = 1 };
    enum Mode : int { DivForward = 0, DivInverse = 1 };

    FFT64f() = default;
    ~FFT64f() { free(); }
    FFT64f(const FFT64f&) = delete;
    FFT64f& operator=(const FFT64f&) = delete;

    // Prepares anew on every valid call, also for the current size.
    bool setSize(int n) { return m_core.setSize(n, Q_FUNC_INFO); }
    // Also sizes with factors 3 and 5 (a transform sized to a block, not doubled).
    bool setCompositeSize(int n) { return m_core.setSize(n, Q_FUNC_INFO, true); }
    int size() const { return m_core.size(); }

    bool process(Complex64f* data, int n, FFT64f::Type type, FFT64f::Mode mode)
    {
        // g++ prints the nested enums unqualified inside their own class, so the
        // signature text is spelled out.
        return m_core.process(data, n, type, mode, "bool FFT64f::process(Complex64f*, int, FFT64f::Type, FFT64f::Mode)");
    }

    void free() { m_core.free(); }
    int status() const { return m_core.status(); }

private:
    FftCore<double> m_core;
};

#endif // FFT64F_H
