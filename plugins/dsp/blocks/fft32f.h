#ifndef FFT32F_H
#define FFT32F_H

#include <QtGlobal>

#include "fftcore.h"
#include "norlundcomplex.h"

// In-place complex FFT of one power-of-two size (or, when asked, one made of twos,
// threes and fives), in single precision.
// The transform never scales; Mode chooses an explicit division by the size.
class FFT32f
{
public:
    enum Type : int { Forward = 0, Inverse = 1 };
    enum Mode : int { DivForward = 0, DivInverse = 1 };

    FFT32f() = default;
    ~FFT32f() { free(); }
    FFT32f(const FFT32f&) = delete;
    FFT32f& operator=(const FFT32f&) = delete;

    // Prepares anew on every valid call, also for the current size.
    bool setSize(int n) { return m_core.setSize(n, Q_FUNC_INFO); }
    // Also sizes with factors 3 and 5 (a transform sized to a block, not doubled).
    bool setCompositeSize(int n) { return m_core.setSize(n, Q_FUNC_INFO, true); }
    int size() const { return m_core.size(); }

    bool process(Complex32f* data, int n, FFT32f::Type type, FFT32f::Mode mode)
    {
        // g++ prints the nested enums unqualified inside their own class, so the
        // signature text is spelled out.
        return m_core.process(data, n, type, mode, "bool FFT32f::process(Complex32f*, int, FFT32f::Type, FFT32f::Mode)");
    }

    // Drops the plan and the work buffer; setSize prepares them again.
    void free() { m_core.free(); }
    size_t workBytes() const { return m_core.workBytes(); }
    int status() const { return m_core.status(); }

private:
    FftCore<float> m_core;
};

#endif // FFT32F_H
