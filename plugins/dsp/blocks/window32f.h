#ifndef WINDOW32F_H
#define WINDOW32F_H

#include <QtGlobal>

#include "norlundcomplex.h"
#include "windowcore.h"

// A table of window coefficients of one shape and length, scaled by the shape's gain
// correction, that multiplies arrays element by element. The table is recomputed on
// every change of shape or length, never per call.
class Window32f
{
public:
    enum Window : int {
        Rectangular = WindowShape::Rectangular,
        Sine = WindowShape::Sine,
        Sinc = WindowShape::Sinc,
        Triangular = WindowShape::Triangular,
        Hann = WindowShape::Hann,
        Hamming = WindowShape::Hamming,
        Blackman = WindowShape::Blackman,
        BlackmanHarris = WindowShape::BlackmanHarris,
        Nuttall = WindowShape::Nuttall,
        BlackmanNuttall = WindowShape::BlackmanNuttall,
        FlatTop = WindowShape::FlatTop,
        Gauss03 = WindowShape::Gauss03,
        Gauss05 = WindowShape::Gauss05,
        Gauss12 = WindowShape::Gauss12
    };

    Window32f() = default;
    ~Window32f() { free(); }
    Window32f(const Window32f&) = delete;
    Window32f& operator=(const Window32f&) = delete;

    // A length below 1 releases the table.
    void setSize(int n) { m_core.setSize(n); }
    // A shape outside the known ones is stored but leaves the table as it was.
    void setWindow(Window32f::Window w) { m_core.setWindow(w); }
    void setWindow(Window32f::Window w, int n) { m_core.setWindow(w, n); }

    Window32f::Window window() const { return static_cast<Window32f::Window>(m_core.window()); }
    int size() const { return m_core.size(); }
    const Real32f* table() const { return m_core.table(); }

    bool process(Real32f* data, int n) { return m_core.process(data, n, Q_FUNC_INFO); }
    bool process(Complex32f* data, int n) { return m_core.process(data, n, Q_FUNC_INFO); }

    static void calc(Real32f* table, int n, Window32f::Window w) { WindowCore<float>::calc(table, n, w); }
    static Real32f fromDb(Real32f dB) { return WindowCore<float>::fromDb(dB); }

    void free() { m_core.free(); }

private:
    WindowCore<float> m_core;
};

#endif // WINDOW32F_H
