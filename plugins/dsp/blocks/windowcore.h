/*
 * Builds tables of window coefficients and multiplies sample arrays by them. WindowCore keeps a
 * length, a shape and an aligned table; each setter recomputes the table only when the value
 * really changes and the table exists. process checks that the caller's length equals the table
 * length before the element-by-element multiply. The static calc also fills buffers owned by
 * callers: triangles take their own symmetric path, every other shape is evaluated per element and
 * scaled by the inverse of the shape's gain.
 */
#ifndef WINDOWCORE_H
#define WINDOWCORE_H

#include <QDebug>

#include <cmath>

#include "alignedarray.h"
#include "norlundcomplex.h"
#include "veclib.h"
#include "vecops.h"

// Shape numbers shared by Window64f::Window and Window32f::Window.
namespace WindowShape {
// The order here is the index into gainDb's table, and Count bounds both that table and calc's
// range check.
enum : int {
    Rectangular = 0,
    Sine,
    Sinc,
    Triangular,
    Hann,
    Hamming,
    Blackman,
    BlackmanHarris,
    Nuttall,
    BlackmanNuttall,
    FlatTop,
    Gauss03,
    Gauss05,
    Gauss12,
    Count
};
} // namespace WindowShape

// The one body behind Window64f and Window32f: coefficients are computed in double
// precision and stored in T; the gain correction uses the gain as held in T.
template <typename T>
class WindowCore
{
public:
    using Sample = Norlund::complex<T>;

    void setSize(int n)
    {
        // Setting the current length again costs nothing.
        if (n == m_size)
            return;
        resize(n);
        // A null table (length 0 or a failed allocation) skips the calculation.
        if (!m_table.isNull())
            calc(m_table.data(), m_size, m_window);
    }

    void setWindow(int w)
    {
        if (w == m_window)
            return;
        m_window = w;
        if (!m_table.isNull())
            calc(m_table.data(), m_size, m_window);
    }

    void setWindow(int w, int n)
    {
        // The table is recomputed when either value changes, but reallocated only when the length
        // does.
        if (w == m_window && n == m_size)
            return;
        m_window = w;
        if (n != m_size)
            resize(n);
        if (!m_table.isNull())
            calc(m_table.data(), m_size, m_window);
    }

    bool process(T* data, int n, const char* signature) const
    {
        if (!validate(data, n, signature))
            return false;
        vec::mul(m_table.data(), data, n);
        return true;
    }

    bool process(Sample* data, int n, const char* signature) const
    {
        if (!validate(data, n, signature))
            return false;
        vec::mul(m_table.data(), data, n);
        return true;
    }

    void free() { m_table.reset(); }

    int size() const { return m_size; }
    int window() const { return m_window; }
    const T* table() const { return m_table.data(); }

    // 10^(dB/20), computed in double.
    static T fromDb(T dB) { return T(std::exp(double(dB) * 0.05 * std::log(10.0))); }

    static void calc(T* table, int n, int w)
    {
        // A rejected shape or length returns before any write, which is how an unknown shape
        // leaves the old table in place.
        if (!table || n < 1 || w < 0 || w >= WindowShape::Count)
            return;
        // Example: Hann's -6.0 dB gives fromDb ≈ 0.5012 and a correction ≈ 1.995; for float the
        // gain is rounded to T before inverting.
        const double correction = w == WindowShape::Rectangular ? 1.0 : 1.0 / double(fromDb(T(gainDb(w))));
        if (w == WindowShape::Triangular) {
            triangle(table, n, correction);
            return;
        }
        for (int i = 0; i < n; ++i)
            table[i] = T(coefficient(w, i, n) * correction);
    }

private:
    static constexpr double Pi = 3.141592653589793238462643383279502884;

    static double gainDb(int w)
    {
        static const double gains[WindowShape::Count] = {
            0.0, -3.93, -1.5, -6.0, -6.0, -5.37, -7.54, -8.91, -9.0, -8.8, 1.0, -14.0, -9.48, -5.96};
        return gains[w];
    }

    // Even lengths put two equal middle elements at the peak.
    static void triangle(T* table, int n, double correction)
    {
        // Example n = 4: h = 2 gives 0, 1, 1, 0 (the second pass overwrites the middle pair); n =
        // 5 gives 0, 0.5, 1, 0.5, 0, each times the correction. For n = 1, h is 0 and the single
        // element is 0.
        const int h = n / 2;
        if (h == 0) {
            table[0] = T(0);
            return;
        }
        for (int i = 0; i <= h; ++i) {
            const T v = T(double(i) / double(h) * correction);
            table[i] = v;
            table[n - 1 - i] = v;
        }
    }

    static double coefficient(int w, int i, int n)
    {
        // x runs from 0 at the first element to 1 at the last.
        const double x = n > 1 ? double(i) / double(n - 1) : 0.0; // n * t of the formulas
        auto c = [x](int k) { return std::cos(k * 2.0 * Pi * x); };
        switch (w) {
        case WindowShape::Rectangular:
            return 1.0;
        case WindowShape::Sine:
            return i == 0 ? 0.0 : std::sin(Pi * x);
        case WindowShape::Sinc: {
            const double s = 2.0 * x - 1.0;
            // s runs from -1 to 1; the exact middle, reached only for odd n, takes the limit 1.
            return s == 0.0 ? 1.0 : std::sin(s) / s;
        }
        case WindowShape::Hann:
            return i == 0 ? 0.0 : 0.5 * (1.0 - c(1));
        case WindowShape::Hamming:
            return 0.54 - 0.46 * c(1);
        case WindowShape::Blackman:
            return i == 0 ? 0.0 : 0.42 - 0.5 * c(1) + 0.08 * c(2);
        case WindowShape::BlackmanHarris:
            return 0.35875 - 0.48829 * c(1) + 0.14128 * c(2) - 0.01168 * c(3);
        case WindowShape::Nuttall:
            return 0.355768 - 0.487396 * c(1) + 0.144232 * c(2) - 0.012604 * c(3);
        case WindowShape::BlackmanNuttall:
            return 0.3635819 - 0.4891775 * c(1) + 0.1365995 * c(2) - 0.0106411 * c(3);
        case WindowShape::FlatTop:
            return 1.0 - 1.93 * c(1) + 1.29 * c(2) - 0.388 * c(3) + 0.032 * c(4);
        case WindowShape::Gauss03:
            return gauss(i, n, 0.3);
        case WindowShape::Gauss05:
            return gauss(i, n, 0.5);
        case WindowShape::Gauss12:
            return gauss(i, n, 1.2);
        // Triangular never reaches this switch, because calc handles it first.
        default:
            return 0.0;
        }
    }

    // The peak sits on element (n-1)/2 rounded down. With one or two elements there is
    // no width to shape (the formula divides by zero): the table is flat.
    static double gauss(int i, int n, double sigma)
    {
        const int g = (n - 1) / 2;
        if (g == 0)
            return 1.0;
        // Example n = 9, sigma 0.5: g = 4, so element 0 gives x = -2 and exp(-2) ≈ 0.135.
        const double x = (i - g) / (sigma * g);
        return std::exp(-0.5 * x * x);
    }

    void resize(int n)
    {
        // The old table is freed first; if allocation fails the size falls to 0, so later setters
        // skip calc and process refuses.
        m_table.reset();
        m_size = n > 0 ? n : 0;
        if (m_size > 0) {
            m_table.reset(size_t(m_size));
            if (m_table.isNull())
                m_size = 0;
        }
    }

    template <typename D>
    bool validate(const D* data, int n, const char* signature) const
    {
        if (!data || n <= 0) {
            qWarning() << signature << __LINE__ << "Incorrect input parameters!";
            return false;
        }
        // The caller's length must equal the table length exactly; there is no partial or repeated
        // windowing.
        if (n != m_size || m_table.isNull()) {
            qWarning() << signature << __LINE__ << "Incorrect input length!";
            return false;
        }
        return true;
    }

    int m_size = 0;
    int m_window = WindowShape::Rectangular;
    AlignedArray<T> m_table;
};

#endif // WINDOWCORE_H
