#ifndef RESAMPLER64F_H
#define RESAMPLER64F_H

#include <QtGlobal>

#include "alignedarray.h"
#include "norlundcomplex.h"
#include "window32f.h"

// First of 2..10 that divides both a and b, 0 when none does.
int NOK(int a, int b);

// Converts a complex stream by the rational factor L/M derived from two rates (each
// taken to a tenth of a hertz) with a polyphase low-pass in single precision; I and Q
// run through the same real filter. Equal rates copy the input bit for bit.
//
// The prototype is normalised to unity gain at zero frequency, so levels are the same
// whatever the ratio. It is designed at the first block after init(), not in init():
// a placeholder rate that never carries samples costs nothing.
//
// One call consumes at most MaxBlock inputs and writes at most maxOutput() outputs;
// inputs whose outputs would not fit are dropped (with one warning per resampler).
class Resampler64f
{
public:
    static constexpr int MaxBlock = 32768;
    static constexpr int DefaultMaxOutput = 16384;

    // One polyphase filter over one real stream.
    struct resampleF_state {
        Real32f* input = nullptr;  // not owned; set per block
        Real32f* output = nullptr; // not owned; set per block
        // `length` samples: the newest width - 1 of earlier runs, then room for the
        // inputs being read, all side by side, oldest first.
        AlignedArray<Real32f> history;
        AlignedArray<Real32f> filter; // the prototype, taps coefficients; empty when refused
        // The prototype by phase: L rows of `width` coefficients in the order of the
        // history (oldest first), zero where a row is longer than the taps per phase.
        AlignedArray<Real32f> phases;
        int width = 0;
        int length = 0;
        int inputCount = 0;
        int taps = 0;
        int index = 0; // the history is read side by side: no ring index nor mask
        int L = 0;
        int phase = 0;
        int M = 0;
        int outputCount = 0;
        int mask = 0;
    };

    Resampler64f();
    ~Resampler64f();
    Resampler64f(const Resampler64f&) = delete;
    Resampler64f& operator=(const Resampler64f&) = delete;

    // Refuses (false, nothing changed) rates that are not finite or beyond the tenth-
    // of-a-hertz integer range; otherwise true.
    bool init(Real64f srcRate, Real64f dstRate);
    bool process(Complex64f* in, Complex64f* out, int n, int& m);
    // Empties the history; the phase runs on.
    void clear();

    // Prototype length per phase (8 unless changed): more taps make the transition
    // narrower in proportion, so images of in-band signals fall deeper into the stop
    // band. A change designs the prototype anew at the next block (history emptied).
    static constexpr int MaxTapsPerPhase = 64;
    void setTapsPerPhase(int taps);
    int tapsPerPhase() const { return m_tapsPerPhase; }

    // The most outputs one process() call may write: the caller's buffer length,
    // clamped to [1, MaxBlock].
    void setMaxOutput(int count);
    int maxOutput() const { return m_maxOutput; }

    bool isPassThrough() const { return m_mode == 0; }
    int interpolation() const { return m_L; }
    int decimation() const { return m_M; }
    int taps() const { return m_tapsPerPhase * m_L; }

    // L and M for a pair of rates: up = reduced destination, down = reduced source.
    static void gdc(Real64f a, Real64f b, int& up, int& down);

private:
    void release();
    bool design();
    static void newPolyPhaseFIRF(resampleF_state& state, int length, int index, int L, int phase, int M);
    static bool newFIR_Lowpass_REAL(AlignedArray<Real32f>& coeffs, float cutoff, float rate, int taps,
        Window32f& window);
    static void PolyPhaseFIRF(resampleF_state* state);
    static bool splitPhases(resampleF_state& state, int width);
    int inputsThatFit(int n) const;

    int m_mode = 0;
    resampleF_state* m_stateI = nullptr;
    resampleF_state* m_stateQ = nullptr;
    Window32f m_window;
    AlignedArray<Real32f> m_realIn, m_imagIn, m_realOut, m_imagOut;
    int m_L = 1;
    int m_M = 1;
    int m_tapsPerPhase = 8;
    bool m_designPending = false;
    int m_maxOutput = DefaultMaxOutput;
    bool m_overflowWarned = false;
};

#endif // RESAMPLER64F_H
