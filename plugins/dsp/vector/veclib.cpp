#include "veclib.h"

#include <fftw3.h>

namespace vec {

const char* statusText(int status)
{
    switch (status) {
    case Ok:
        return "Ok: no error";
    case SizeError:
        return "Size error: a length is zero, negative or too large";
    case ValueError:
        return "Value error: an argument is not a finite number";
    case NullPointerError:
        return "Null pointer error: an array argument is missing";
    case MemoryError:
        return "Memory error: not enough memory for the operation";
    case FftSizeError:
        return "FFT size error: the length is not a power of two above 1";
    case FftPlanError:
        return "FFT plan error: the transform could not be prepared";
    default:
        return "Unknown status";
    }
}

int init()
{
    return Ok;
}

void* malloc(std::size_t bytes)
{
    // fftw_malloc gives the alignment FFTW's SIMD plans assume; the float and double
    // libraries share the same allocator semantics.
    return fftw_malloc(bytes ? bytes : 1);
}

void free(void* p)
{
    if (p)
        fftw_free(p);
}

} // namespace vec
