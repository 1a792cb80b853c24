// Probes for the numeric core: FFT, windows, fast FIR, resampler, shifter, meter,
// limiter and clipper.

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "alignedarray.h"
#include "clipper.h"
#include "fastfir64f.h"
#include "fft32f.h"
#include "fft64f.h"
#include "heterodyne64f.h"
#include "limiter.h"
#include "meter64f.h"
#include "proberegistry.h"
#include "resampler64f.h"
#include "window32f.h"
#include "window64f.h"

namespace {

// The array index is the number passed to the window enum, so the names must stay in the enum's
// order and the count must stay at 14.
const char* const ShapeNames[] = {"rectangular", "sine", "sinc", "triangular", "hann", "hamming", "blackman",
    "blackmanharris", "nuttall", "blackmannuttall", "flattop", "gauss03", "gauss05", "gauss12"};

// A shape by number or by name (case-insensitive).
int shapeParam(ProbeParams& p, const std::string& name, int fallback)
{
    // The fallback is turned into its decimal text, so a default and a given value go through the
    // same matching below.
    std::string s = p.text(name, std::to_string(fallback));
    // Lowercasing makes names case-insensitive and leaves digits as they are. For example, "Hann"
    // becomes "hann" and matches index 4.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // A value matches either a name or the exact decimal text of an index. So "4" gives 4, while
    // "04" matches neither and is rejected.
    for (int i = 0; i < 14; ++i)
        if (s == ShapeNames[i] || s == std::to_string(i))
            return i;
    // Anything that matches no name and no index stops the run with an error.
    throw std::invalid_argument(name + ": unknown shape \"" + s + "\"");
}

// Transforms each block of `block` samples; a short last block is padded with zeros.
template <typename F, typename T>
class FftProbe : public Probe
{
public:
    FftProbe(int size, int type, int mode)
        : m_size(size), m_type(type), m_mode(mode), m_buf(size_t(size))
    {
        // setSize refuses sizes that are not a power of two above 1, and the probe then refuses to
        // be built.
        if (!m_fft.setSize(size))
            throw std::invalid_argument("block: the FFT size must be a power of two above 1");
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        // Copies up to m_size input samples and fills the rest with zeros. For example, with a
        // size of 200 and a last block of n = 50, positions 50 to 199 become zero.
        for (int i = 0; i < m_size; ++i)
            m_buf[i] = i < n ? Norlund::complex<T>{T(in[i].re), T(in[i].im)} : Norlund::complex<T>{};
        // The stored integers are cast back to the FFT's own type and mode enums on each call.
        m_fft.process(m_buf.data(), m_size, typename F::Type(m_type), typename F::Mode(m_mode));
        // Each call appends m_size samples even when the input block was short, so the output is a
        // whole number of transforms.
        for (int i = 0; i < m_size; ++i)
            out.push_back(Complex64f{double(m_buf[i].re), double(m_buf[i].im)});
    }

private:
    int m_size, m_type, m_mode;
    F m_fft;
    // Holds float or double samples according to T, so fft32 rounds the float64 input to single
    // precision.
    AlignedArray<Norlund::complex<T>> m_buf;
};

template <typename W>
class WindowProbe : public Probe
{
public:
    WindowProbe(int shape, int size) { m_window.setWindow(typename W::Window(shape), size); }
    // Returning false makes main skip standard input, so this probe produces output without
    // reading any.
    bool readsInput() const override { return false; }
    void process(Complex64f*, int, std::vector<Complex64f>&) override {}
    // The table is written once after the last block, one coefficient per sample with im set to 0.
    void finish(std::vector<Complex64f>& out) override
    {
        for (int i = 0; i < m_window.size(); ++i)
            out.push_back(Complex64f{double(m_window.table()[i]), 0.0});
    }

private:
    W m_window;
};

class FastFirProbe : public Probe
{
public:
    explicit FastFirProbe(ProbeParams& p)
    {
        // A zero or negative rate would make the normalisation below divide by zero or flip its
        // sign, so it is refused.
        const double rate = p.real("rate", 48000);
        if (!(rate > 0))
            throw std::invalid_argument("rate: must be above 0");
        const double low = p.real("low", -5000), high = p.real("high", 5000);
        // The tap count is bounded by 1 and by FastFir64f::MaxTaps before it reaches the filter.
        m_fir.setTaps(int(p.integer("taps", 1400, 1, FastFir64f::MaxTaps)));
        m_fir.setWindow(Window64f::Window(shapeParam(p, "window", Window64f::BlackmanNuttall)));
        // The edges are passed as fractions of the sample rate. With the defaults, -5000/48000
        // gives about -0.104 and 5000/48000 gives about 0.104.
        m_fir.setBandwidth(low / rate, high / rate);
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        // The filter works in place on the input block, which is then copied to the output.
        m_fir.process(in, n);
        out.insert(out.end(), in, in + n);
    }

private:
    FastFir64f m_fir;
};

class ResamplerProbe : public Probe
{
public:
    // m_out is sized to the largest block the resampler is allowed to produce.
    explicit ResamplerProbe(ProbeParams& p)
        : m_out(Resampler64f::MaxBlock)
    {
        // init rejects rate pairs it cannot handle, and the probe then refuses to be built.
        if (!m_resampler.init(p.real("from", 192000), p.real("to", 48000)))
            throw std::invalid_argument("from/to: rates refused");
        // Caps each call's output at the size of m_out.
        m_resampler.setMaxOutput(Resampler64f::MaxBlock);
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        int m = 0;
        // m gets the number of output samples; a false return appends nothing for that block.
        if (m_resampler.process(in, m_out.data(), n, m))
            out.insert(out.end(), m_out.data(), m_out.data() + m);
    }

private:
    Resampler64f m_resampler;
    AlignedArray<Complex64f> m_out;
};

class ShifterProbe : public Probe
{
public:
    explicit ShifterProbe(ProbeParams& p)
    {
        const double rate = p.real("rate", 48000);
        if (!(rate > 0))
            throw std::invalid_argument("rate: must be above 0");
        // The shift is set in cycles per sample. For example, 1000 Hz at 48000 Hz gives about
        // 0.0208.
        m_shifter.setOsc(p.real("freq", 0) / rate);
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        m_shifter.process(in, n);
        out.insert(out.end(), in, in + n);
    }

private:
    Heterodyne64f m_shifter;
};

class MeterProbe : public Probe
{
public:
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        m_meter.process(in, n);
        // One value per call, so the output holds one sample per input block. For example, 1000
        // samples fed in blocks of 200 give 5 values.
        out.push_back(Complex64f{m_meter.dbm(), 0.0});
    }

private:
    Meter64f m_meter;
};

class LimiterProbe : public Probe
{
public:
    explicit LimiterProbe(ProbeParams& p)
    {
        const double rate = p.real("rate", 48000);
        if (!(rate > 0))
            throw std::invalid_argument("rate: must be above 0");
        // Enabled first, then the rate is set before the time constants given in ms.
        m_limiter.setEnable(true);
        m_limiter.setSampleRate(rate);
        // Each default is the limiter's current value, so a parameter left out keeps the limiter's
        // own setting.
        m_limiter.setAttack(p.real("attack", m_limiter.attack()));
        m_limiter.setDecay(p.real("decay", m_limiter.decay()));
        // The hang time is limited to 0..1000000 before the cast to unsigned, so a negative value
        // cannot wrap.
        m_limiter.setHangTime(unsigned(p.integer("hang", m_limiter.hangTime(), 0, 1000000)));
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        m_limiter.process(in, unsigned(n));
        out.insert(out.end(), in, in + n);
    }

private:
    Limiter m_limiter;
};

class ClipperProbe : public Probe
{
public:
    // Enabled here, since the probe has no parameters.
    ClipperProbe() { m_clipper.setEnable(true); }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        m_clipper.process(in, unsigned(n));
        out.insert(out.end(), in, in + n);
    }

private:
    Clipper m_clipper;
};

// One help line shared by the three FFT entries, which differ only in the default they show.
ProbeParamHelp modeHelp(const char* fallback)
{
    return {"mode", fallback, "0 divides the forward transform by N, 1 the inverse, 2 neither"};
}

template <typename F, typename T>
std::unique_ptr<Probe> makeFft(ProbeParams& p, int type, int fallbackMode)
{
    // Reads the same "block" that main uses as its feed size, so each call gets at most one
    // transform's worth of input. The minimum here is 2, so block=1 passes main's range check but
    // fails here.
    const int size = int(p.integer("block", 200, 2, 1 << 24));
    return std::make_unique<FftProbe<F, T>>(size, type, int(p.integer("mode", fallbackMode, 0, 2)));
}

} // namespace

std::vector<ProbeEntry> foundationProbes()
{
    // The names are listed in ShapeNames order, so the index a user reads off this list is the
    // number shapeParam accepts.
    const std::string shapes = "0..13 or a name: rectangular sine sinc triangular hann hamming blackman "
                               "blackmanharris nuttall blackmannuttall flattop gauss03 gauss05 gauss12";
    return {
        {"fft64", "forward FFT (double) of each block; block is the size, a short last block is zero-padded",
            {modeHelp("1 (unscaled forward, like numpy)")},
            [](ProbeParams& p) { return makeFft<FFT64f, double>(p, FFT64f::Forward, 1); }},
        {"ifft64", "inverse FFT (double) of each block; block is the size, a short last block is zero-padded",
            {modeHelp("1 (inverse divided by N, like numpy)")},
            [](ProbeParams& p) { return makeFft<FFT64f, double>(p, FFT64f::Inverse, 1); }},
        {"fft32", "forward FFT (single precision) of each block; block is the size",
            {modeHelp("1 (unscaled forward)")},
            [](ProbeParams& p) { return makeFft<FFT32f, float>(p, FFT32f::Forward, 1); }},
        {"window", "writes the window table (re = coefficient, im = 0); reads no input",
            {{"shape", "9", shapes}, {"size", "1024", "table length"}, {"precision", "64", "64 or 32"}},
            [](ProbeParams& p) -> std::unique_ptr<Probe> {
                // The default 9 is "blackmannuttall" by its place in ShapeNames.
                const int shape = shapeParam(p, "shape", 9);
                const int size = int(p.integer("size", 1024, 1, 1 << 24));
                // The range 32..64 lets values such as 48 through, so the check below narrows it
                // to exactly 32 or 64.
                const long long precision = p.integer("precision", 64, 32, 64);
                if (precision == 32)
                    return std::make_unique<WindowProbe<Window32f>>(shape, size);
                if (precision != 64)
                    throw std::invalid_argument("precision: 32 or 64");
                return std::make_unique<WindowProbe<Window64f>>(shape, size);
            }},
        {"fastfir", "complex band-pass fast FIR filter (pass band low..high Hz; gain -1 in the band)",
            {{"rate", "48000", "sample rate in Hz"}, {"low", "-5000", "lower edge in Hz"},
                {"high", "5000", "upper edge in Hz"}, {"taps", "1400", "kernel length"}, {"window", "9", shapes}},
            [](ProbeParams& p) { return std::make_unique<FastFirProbe>(p); }},
        {"resampler", "rational resampler; writes what each block yields",
            {{"from", "192000", "source rate in Hz"}, {"to", "48000", "destination rate in Hz"}},
            [](ProbeParams& p) { return std::make_unique<ResamplerProbe>(p); }},
        {"shifter", "frequency shifter: a component at g Hz moves to g - freq",
            {{"rate", "48000", "sample rate in Hz"}, {"freq", "0", "shift in Hz"}},
            [](ProbeParams& p) { return std::make_unique<ShifterProbe>(p); }},
        {"meter", "level meter: one smoothed dB value per block (re), 0 (im)", {},
            [](ProbeParams&) { return std::make_unique<MeterProbe>(); }},
        {"limiter", "peak limiter, enabled",
            {{"rate", "48000", "sample rate in Hz"}, {"attack", "1", "attack in ms"}, {"decay", "20", "decay in ms"},
                {"hang", "20", "hang time in ms"}},
            [](ProbeParams& p) { return std::make_unique<LimiterProbe>(p); }},
        {"clipper", "hard clipper, enabled: I and Q clamped to [-1, 1]", {},
            [](ProbeParams&) { return std::make_unique<ClipperProbe>(); }},
    };
}
