// dspprobe BLOCK [name=value ...]
// Reads interleaved little-endian float64 I/Q from standard input, runs one DSP block
// over it block by block and writes the block's output the same way to standard
// output, so any block can be measured from outside (numpy, scipy).

#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "proberegistry.h"
#include "vecfft.h"

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the probe's stream format is the host's little-endian layout");

namespace {

constexpr long long MaxBlock = 1 << 24;

void printHelp(std::ostream& os)
{
    os << "usage: dspprobe BLOCK [name=value ...]\n"
          "Reads interleaved little-endian float64 I/Q (re, im) from standard input, feeds it to\n"
          "BLOCK in calls of `block` samples and writes the output the same way to standard output.\n\n"
          "Parameters of every block:\n"
          "  block=200  samples fed per call\n"
          "  planning=estimate  FFT plans: estimate (made at once) or measure (the fastest, as the\n"
          "             server makes them; each new size takes a moment to plan)\n\nBlocks:\n";
    for (const ProbeEntry& e : probeRegistry()) {
        os << "  " << e.name << ": " << e.summary << "\n";
        for (const ProbeParamHelp& p : e.params)
            os << "      " << p.name << "=" << p.fallback << "  " << p.meaning << "\n";
    }
}

bool readInput(std::vector<Complex64f>& samples)
{
    std::vector<char> bytes;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    if (std::ferror(stdin) || bytes.size() % sizeof(Complex64f) != 0)
        return false;
    samples.resize(bytes.size() / sizeof(Complex64f));
    if (!bytes.empty())
        std::memcpy(samples.data(), bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        printHelp(std::cerr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        printHelp(std::cout);
        return 0;
    }
    const ProbeEntry* entry = nullptr;
    for (const ProbeEntry& e : probeRegistry())
        if (e.name == name)
            entry = &e;
    if (!entry) {
        std::cerr << "dspprobe: unknown block \"" << name << "\" (see --help)\n";
        return 2;
    }

    std::unique_ptr<Probe> probe;
    int block = 200;
    try {
        ProbeParams params(std::vector<std::string>(argv + 2, argv + argc));
        // Each run is a short process: plans made at once beat the fastest ones made
        // slowly, unless the run is to measure what the server does.
        const std::string planning = params.text("planning", "estimate");
        if (planning != "estimate" && planning != "measure")
            throw std::invalid_argument("planning must be estimate or measure");
        vec::setFftPlanning(planning == "measure" ? vec::FftPlanning::Measure : vec::FftPlanning::Estimate);
        // The FFT probes read `block` themselves as their size.
        block = int(params.integer("block", 200, 1, MaxBlock));
        probe = entry->make(params);
        const std::vector<std::string> unused = params.unused();
        if (!unused.empty())
            throw std::invalid_argument("unknown parameter for " + name + ": " + unused.front());
    } catch (const std::exception& e) {
        std::cerr << "dspprobe: " << e.what() << "\n";
        return 2;
    }

    std::vector<Complex64f> input;
    if (probe->readsInput() && !readInput(input)) {
        std::cerr << "dspprobe: input is not a whole number of float64 I/Q pairs\n";
        return 2;
    }
    std::vector<Complex64f> output;
    output.reserve(input.size());
    for (size_t pos = 0; pos < input.size(); pos += size_t(block)) {
        const int n = int(std::min<size_t>(size_t(block), input.size() - pos));
        probe->process(input.data() + pos, n, output);
    }
    probe->finish(output);
    if (!output.empty() && std::fwrite(output.data(), sizeof(Complex64f), output.size(), stdout) != output.size())
        return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
