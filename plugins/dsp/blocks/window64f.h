#ifndef WINDOW64F_H
#define WINDOW64F_H

#include <QtGlobal>

#include "norlundcomplex.h"
#include "windowcore.h"

// A table of window coefficients of one shape and length, scaled by the shape's gain
// correction, that multiplies arrays element by element. The table is recomputed on
// every change of shape or length, never per call.
class Window64f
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

    Window64f() = default;
    ~Window64f() { free(); }
    Window64f(const Window64f&) = delete;
    Window64f& operator=(const Window64f&) = delete;

    // A length below 1 releases the table.
    void setSize(int n) { m_core.setSize(n); }
    // A shape outside the known ones is stored but leaves the table as it was.
    void setWindow(Window64f::Window w) { m_core.setWindow(w); }
    void setWindow(Window64f::Window w, int n) { m_core.setWindow(w, n); }

    Window64f::Window window() const { return static_cast<Window64f::Window>(m_core.window()); }
    int size() const { return m_core.size(); }
    const Real64f* table() const { return m_core.table(); }

    bool process(Real64f* data, int n) { return m_core.process(data, n, Q_FUNC_INFO); }
    bool process(Complex64f* data, int n) { return m_core.process(data, n, Q_FUNC_INFO); }

    static void calc(Real64f* table, int n, Window64f::Window w) { WindowCore<double>::calc(table, n, w); }
    static Real64f fromDb(Real64f dB) { return WindowCore<double>::fromDb(dB); }

    void free() { m_core.free(); }

private:
    WindowCore<double> m_core;
};

#endif // WINDOW64F_H
