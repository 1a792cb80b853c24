#ifndef VECLIB_H
#define VECLIB_H

#include <cstddef>

// The engine's small vector library: status codes with printable texts, aligned
// memory and the one-time initialisation. Element-wise operations live in vecops.h,
// the FFT plans in vecfft.h. Every block that calls the library keeps the status of
// its last call and quotes vecStatusText() in its warnings.
namespace vec {

enum Status : int {
    Ok = 0,
    SizeError = -6,
    ValueError = -7,
    NullPointerError = -8,
    MemoryError = -9,
    FftSizeError = -15,
    FftPlanError = -16,
};

// Printable text of a status code; unknown codes get a generic text, never null.
const char* statusText(int status);

// Nothing to select at run time (FFTW picks its own code paths while planning);
// kept so the engine has one place that prepares the library. Returns Ok.
int init();

// Memory aligned for SIMD and for FFTW's plans. Freed with vec::free (null is fine).
void* malloc(std::size_t bytes);
void free(void* p);

template <typename T>
T* allocZeroed(std::size_t count)
{
    T* p = static_cast<T*>(vec::malloc(count * sizeof(T)));
    if (p)
        for (std::size_t i = 0; i < count; ++i)
            p[i] = T{};
    return p;
}

} // namespace vec

#endif // VECLIB_H
