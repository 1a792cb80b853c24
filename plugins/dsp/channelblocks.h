#ifndef CHANNELBLOCKS_H
#define CHANNELBLOCKS_H

#include "alignedarray.h"
#include "anf64f.h"
#include "clipper.h"
#include "decimator64f.h"
#include "demodulatoram64f.h"
#include "demodulatornfm64f.h"
#include "demodulatorsam64f.h"
#include "demodulatorwfm64f.h"
#include "fastfir64f.h"
#include "heterodyne64f.h"
#include "limiter.h"
#include "meter64f.h"
#include "modulatoram64f.h"
#include "norlundcomplex.h"
#include "partitionedfir64f.h"
#include "resampler64f.h"

// The processing blocks and work buffers of one DSP channel, several megabytes in
// all. A channel makes them when it is first attached to a receiver, so a client that
// is only connected costs almost nothing. The constructor fixes what never changes
// (lengths, windows, limiter times); the channel sets everything that follows from
// its rates and settings.
struct ChannelBlocks {
    static constexpr int BufferSize = 16384;
    static constexpr int TransmitTaps = 500;
    static constexpr int FilterTaps = 1400;
    // Transmit audio comes in codec frames of 960 samples (20 ms) at 48 kHz.
    static constexpr int TransmitFrame = 960;

    ChannelBlocks();
    ChannelBlocks(const ChannelBlocks&) = delete;
    ChannelBlocks& operator=(const ChannelBlocks&) = delete;

    FastFir64f txLsb;
    FastFir64f txUsb;
    FastFir64f txDsb;
    ModulatorAM64f amModulator;
    Heterodyne64f shifter;
    Heterodyne64f cwShifter;
    PartitionedFir64f filter;
    Decimator64f decimator;
    FastFir64f antiAlias;
    Resampler64f wfmResampler;
    Resampler64f rxResampler;
    Resampler64f txResampler;
    Meter64f meter;
    DemodulatorAM64f am;
    DemodulatorSAM64f sam;
    DemodulatorWFM64f wfm;
    DemodulatorNFM64f nfm;
    Anf64f anf;
    AlignedArray<Complex> input;
    AlignedArray<Complex> output;
    AlignedArray<Complex> txWork;
    Clipper clipper;
    Limiter limiter;
};

#endif // CHANNELBLOCKS_H
