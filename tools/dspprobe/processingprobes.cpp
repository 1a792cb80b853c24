// Probes for the processing blocks: AGC, demodulators, AM modulator, DC blocker, noise
// blanker, automatic notch and spectrum analyser.

#include <QMetaObject>

#include "agcmodetable.h"
#include "dcblock64f.h"
#include "demodulatoram64f.h"
#include "demodulatornfm64f.h"
#include "demodulatorsam64f.h"
#include "demodulatorwfm64f.h"
#include "dspspectrum.h"
#include "el_agc64f.h"
#include "anf64f.h"
#include "modulatoram64f.h"
#include "nb64f.h"
#include "proberegistry.h"

namespace {

// Any block with an in-place process(data, n).
template <typename B>
class InPlaceProbe : public Probe
{
public:
    // Runs the block over the caller's buffer, overwriting it, then appends those n samples to
    // out, so out grows by n on each call.
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        block.process(in, n);
        out.insert(out.end(), in, in + n);
    }
    // Default-constructed; each factory configures it through this public member after
    // make_unique.
    B block;
};

// The AGC as a client channel sets it up: minimum gain -40 dB, the client's gain as
// maximum and fixed gain, and the channel's mode table (decay and hang in ms).
class AgcProbe : public InPlaceProbe<El_Agc64f>
{
public:
    // The rate defaults to 48000 Hz and mode to 1 within 0 to 4. The one gain value, default 120
    // dB, sets both the maximum and the fixed gain; mode 0 uses the fixed gain.
    explicit AgcProbe(ProbeParams& p)
    {
        block.setSampleRate(p.rate(48000));
        block.setMinGain(-40);
        const double gain = p.real("gain", 120);
        block.setMaxGain(gain);
        block.setFixedGain(gain);
        applyAgcMode(block, int(p.integer("mode", 1, 0, 4)));
    }
    // Replaces the base version because the AGC takes an unsigned count, so n is cast.
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        block.process(in, unsigned(n));
        out.insert(out.end(), in, in + n);
    }
};

// Shared by the envelope and synchronous AM entries, which are configured the same way: audio rate
// (default 48000 Hz) and post filter cutoff (default 5000 Hz).
template <typename D>
std::unique_ptr<Probe> makeAmDemodulator(ProbeParams& p)
{
    auto probe = std::make_unique<InPlaceProbe<D>>();
    probe->block.setSampleRate(p.rate(48000));
    probe->block.setPostFilter(p.real("filter", 5000));
    return probe;
}

// Feeds the analyser and computes one spectrum per frame time of signal (33 ms of
// samples at the given rate), as its timer would in real time.
class SpectrumProbe : public Probe
{
public:
    // The rate is not passed to the analyser; it only sets how many samples make one frame.
    explicit SpectrumProbe(ProbeParams& p)
    {
        const double rate = p.rate(192000);
        m_spectrum.setSize(int(p.integer("size", 16384, 2, DspSpectrum::MaxSize)));
        // Samples per frame from the rate: with a 33 ms frame, 192000 Hz gives 6336. The floor of
        // 1 matters because a zero frame would give len 0 below, and the loop would never end.
        m_frame = qMax(1, qRound(rate * DspSpectrum::FrameMs / 1000.0));
        // Sized after setSize so that each read fills one whole spectrum.
        m_values.resize(size_t(m_spectrum.size()));
    }
    void process(Complex64f* in, int n, std::vector<Complex64f>& out) override
    {
        // Splits the input at frame boundaries, and m_pending carries a partial frame into the
        // next call. With 6336-sample frames, a 10000-sample call emits one spectrum and leaves
        // 3664 pending; the next call needs 2672 more.
        while (n > 0) {
            const int len = qMin(n, m_frame - m_pending);
            m_spectrum.write(in, len);
            in += len;
            n -= len;
            m_pending += len;
            if (m_pending == m_frame) {
                m_pending = 0;
                // Calls calculate by name with a direct connection, so it runs on this thread and
                // finishes before the read below.
                QMetaObject::invokeMethod(&m_spectrum, "calculate", Qt::DirectConnection);
                m_spectrum.read(m_values.data(), m_spectrum.size());
                // Each dB value becomes the real part of one output sample with a zero imaginary
                // part. Every full frame adds size samples, and a partial frame adds none.
                for (float v : m_values)
                    out.push_back(Complex64f{double(v), 0.0});
            }
        }
    }

private:
    DspSpectrum m_spectrum;
    std::vector<Real32f> m_values;
    // Samples per spectrum, set in the constructor.
    int m_frame = 1;
    // Samples written since the last spectrum, always below m_frame between calls.
    int m_pending = 0;
};

} // namespace

std::vector<ProbeEntry> processingProbes()
{
    // The order here is the order these probes take in the registry.
    return {
        {"agc", "look-ahead AGC set up like a client channel's (minimum gain -40 dB)",
            {{"rate", "48000", "sample rate in Hz"}, {"mode", "1", "0 off (fixed gain), 1 slow, 2 medium, 3 fast, 4 very fast"},
                {"gain", "120", "maximum gain and fixed gain in dB"}},
            [](ProbeParams& p) { return std::make_unique<AgcProbe>(p); }},
        {"am", "envelope AM demodulator (post filter 0..filter Hz, gain -1, then DC blocker)",
            {{"rate", "48000", "audio rate in Hz"}, {"filter", "5000", "post filter in Hz"}},
            [](ProbeParams& p) { return makeAmDemodulator<DemodulatorAM64f>(p); }},
        {"sam", "synchronous AM demodulator (30 Hz carrier loop, post filter, DC blocker)",
            {{"rate", "48000", "audio rate in Hz"}, {"filter", "5000", "post filter in Hz"}},
            [](ProbeParams& p) { return makeAmDemodulator<DemodulatorSAM64f>(p); }},
        {"nfm", "narrow-band FM demodulator (3 kHz loop; about 11111 Hz deviation is full scale)",
            {{"rate", "48000", "audio rate in Hz"}},
            [](ProbeParams& p) {
                auto probe = std::make_unique<InPlaceProbe<DemodulatorNFM64f>>();
                probe->block.setSampleRate(p.rate(48000));
                return probe;
            }},
        {"wfm", "wide-band FM demodulator at the I/Q rate (pi/2 per sample gives 1; 50 us de-emphasis; +-15 kHz)",
            {{"rate", "192000", "I/Q rate in Hz"}},
            [](ProbeParams& p) {
                auto probe = std::make_unique<InPlaceProbe<DemodulatorWFM64f>>();
                probe->block.setSampleRate(p.rate(192000), false);
                return probe;
            }},
        {"dcblock", "DC blocker y = x - x1 + R y1",
            {{"rate", "48000", "sample rate in Hz"}, {"tau", "1", "time constant in ms"}},
            [](ProbeParams& p) {
                auto probe = std::make_unique<InPlaceProbe<DcBlock64f>>();
                probe->block.setSampleRate(p.rate(48000));
                probe->block.setTau(float(p.real("tau", 1)));
                return probe;
            }},
        {"ammod", "AM modulator: (x + 1) / 2, band filter +-width",
            {{"rate", "48000", "transmit rate in Hz"}, {"width", "2700", "half band width in Hz"}},
            [](ProbeParams& p) {
                auto probe = std::make_unique<InPlaceProbe<ModulatorAM64f>>();
                const double rate = p.rate(48000);
                // The width is passed as a fraction of the rate: 2700 Hz at 48000 Hz gives
                // 0.05625.
                probe->block.setWidth(p.real("width", 2700) / rate);
                return probe;
            }},
        {"nb", "impulse noise blanker, enabled (output 2 samples late)", {},
            [](ProbeParams&) {
                auto probe = std::make_unique<InPlaceProbe<Nb64f>>();
                // This block takes no parameters; it is only switched on.
                probe->block.setEnable(true);
                return probe;
            }},
        {"anf", "automatic notch (LMS predictor error), enabled", {},
            [](ProbeParams&) {
                auto probe = std::make_unique<InPlaceProbe<Anf64f>>();
                // Same as the blanker: no parameters, just enabled.
                probe->block.setEnable(true);
                return probe;
            }},
        {"spectrum", "spectrum analyser: one spectrum of size values in dB (re) per 33 ms of signal",
            {{"rate", "192000", "I/Q rate in Hz"}, {"size", "16384", "spectrum size"}},
            [](ProbeParams& p) { return std::make_unique<SpectrumProbe>(p); }},
    };
}
