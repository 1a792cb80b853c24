#ifndef TONEFIT_H
#define TONEFIT_H

#include <vector>

// Least-squares fit of one sine of known frequency: its amplitude, and how much of the
// signal the sine does not explain. A wrong frequency, a swapped channel or noise all
// show up as a large residual.
class ToneFit
{
public:
    // x: one channel; start and count select a window that should span whole periods.
    ToneFit(const std::vector<double>& x, double frequency, double rate, std::size_t start,
            std::size_t count);

    double amplitude() const { return m_amplitude; }
    // Power not explained by the sine, relative to the power of the sine (dB).
    double residualDb() const { return m_residualDb; }
    double levelErrorDb(double expectedAmplitude) const;

    static std::vector<double> sine(double frequency, double rate, double amplitude, std::size_t count);

private:
    double m_amplitude = 0;
    double m_residualDb = 0;
};

#endif // TONEFIT_H
