/*
 * Gives each channel block its fixed lengths, windows and limiter timing.
 */
#include "channelblocks.h"

ChannelBlocks::ChannelBlocks()
    : input(BufferSize)
    , output(BufferSize)
    , txWork(BufferSize)
{
    // The three transmit filters share tap count and transform settings.
    for (FastFir64f* f : {&txLsb, &txUsb, &txDsb}) {
        f->setTaps(TransmitTaps);
        f->setFittedTransform(true);
        f->setSingleTransforms(true);
    }
    filter.setWindow(Window64f::BlackmanNuttall);
    filter.setTaps(FilterTaps);
    antiAlias.setWindow(Window64f::BlackmanNuttall);
    // Resampler output is capped at BufferSize, the length of the work buffers.
    for (Resampler64f* r : {&wfmResampler, &rxResampler, &txResampler})
        r->setMaxOutput(BufferSize);
    clipper.setEnable(true);
    limiter.setEnable(true);
    limiter.setAttack(10);
    limiter.setDecay(20);
    limiter.setHangTime(20);
}
