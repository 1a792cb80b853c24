#ifndef EXMATH_H
#define EXMATH_H

// Block arithmetic of the sample stream. The stream passes 200 complex samples as
// 400 doubles.
namespace exMath {
// Relative equality: true when min(|a|, |b|) >= |a - b| x 1e12 (1e5 for float), so
// against zero only zero itself compares equal.
bool compare(double a, double b);
bool compare(float a, float b);
// Multiplies every element by 1 / divisor; -1 for a null array, a count of 0 or a
// divisor equal to zero, else 0.
int div(double divisor, double* data, unsigned int count);
// Multiplies every element by the factor; -1 for a null array or a count of 0, else 0.
int mul(double factor, double* data, unsigned int count);
// Largest absolute value; 0 for a null array or a count of 0 or less.
double maximum(const double* data, int count);
float maximum(const float* data, int count);
} // namespace exMath

#endif // EXMATH_H
