#ifndef FFTCORE_H
#define FFTCORE_H

#include <QDebug>

#include "alignedarray.h"
#include "norlundcomplex.h"
#include "vecfft.h"
#include "veclib.h"
#include "vecops.h"

// The one body behind FFT64f and FFT32f. The public classes pass their own signature
// text (Q_FUNC_INFO) so that warnings name the function the caller used.
template <typename T>
class FftCore
{
public:
    using Sample = Norlund::complex<T>;

    ~FftCore() { free(); }

    // Powers of two only, unless composite sizes (factors 2, 3 and 5) are allowed.
    bool setSize(int n, const char* signature, bool composite = false)
    {
        if (n <= 1 || (!composite && (n & (n - 1)) != 0) || (composite && !vec::fftSizeValid(n))) {
            qWarning() << signature << __LINE__ << " Incorrect FFT size!";
            return false;
        }
        free();
        m_size = n;
        m_status = vec::fftPlan(n, false, m_forward);
        if (m_status == vec::Ok)
            m_status = vec::fftPlan(n, true, m_inverse);
        if (m_status == vec::Ok) {
            m_work.reset(size_t(n));
            if (m_work.isNull())
                m_status = vec::MemoryError;
        }
        if (m_status != vec::Ok) {
            qWarning() << signature << __LINE__ << "(" << n << "): " << vec::statusText(m_status);
            free();
            m_size = 0;
            return false;
        }
        return true;
    }

    // type 0 forward, anything else inverse; mode 0 scales forward, 1 inverse, other
    // values neither.
    bool process(Sample* data, int n, int type, int mode, const char* signature)
    {
        if (!data || n <= 0) {
            qWarning() << signature << __LINE__ << " Incorrect input parameters";
            return false;
        }
        if (n != m_size) {
            qWarning() << signature << __LINE__ << " Incorrect input buffer length";
            return false;
        }
        const bool inverse = type != 0;
        m_status = transform(inverse ? m_inverse : m_forward, data);
        if (m_status != vec::Ok) {
            qWarning() << signature << __LINE__ << vec::statusText(m_status);
            return false;
        }
        if ((!inverse && mode == 0) || (inverse && mode == 1)) {
            m_status = vec::mulC(T(1) / T(n), &data->re, 2 * n);
            if (m_status != vec::Ok) {
                qWarning() << signature << __LINE__ << "(" << n << "): " << vec::statusText(m_status);
                return false;
            }
        }
        return true;
    }

    // Drops the plans and the work buffer; size and status stay.
    void free()
    {
        m_forward = vec::FftPlan<T>();
        m_inverse = vec::FftPlan<T>();
        m_work.reset();
    }

    int size() const { return m_size; }
    size_t workBytes() const { return m_work.size() * sizeof(Sample); }
    int status() const { return m_status; }

private:
    // FFTW's plans need the planner's SIMD alignment; a caller's array without it is
    // transformed in the work buffer instead.
    int transform(const vec::FftPlan<T>& plan, Sample* data)
    {
        if (vec::fftAligned(data))
            return vec::fftExecute(plan, data);
        int s = vec::copy(data, m_work.data(), m_size);
        if (s == vec::Ok)
            s = vec::fftExecute(plan, m_work.data());
        if (s == vec::Ok)
            s = vec::copy(m_work.data(), data, m_size);
        return s;
    }

    int m_status = 0;
    int m_size = 0;
    vec::FftPlan<T> m_forward;
    vec::FftPlan<T> m_inverse;
    AlignedArray<Sample> m_work;
};

#endif // FFTCORE_H
