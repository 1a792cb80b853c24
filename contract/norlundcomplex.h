#ifndef NORLUNDCOMPLEX_H
#define NORLUNDCOMPLEX_H

namespace Norlund {

// One I/Q (or left/right) sample pair. Plain data on purpose: an array of it is an
// array of interleaved re, im values that can be handed to any vector routine.
template <typename T>
class complex
{
public:
    T re{};
    T im{};
};

} // namespace Norlund

typedef double Real;
typedef float Real32f;
typedef double Real64f;
typedef Norlund::complex<double> Complex;
typedef Norlund::complex<float> Complex32f;
typedef Norlund::complex<double> Complex64f;

static_assert(sizeof(Complex) == 2 * sizeof(double), "Complex must be two packed doubles");
static_assert(sizeof(Complex32f) == 2 * sizeof(float), "Complex32f must be two packed floats");

#endif // NORLUNDCOMPLEX_H
