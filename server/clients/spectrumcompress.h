#ifndef SPECTRUMCOMPRESS_H
#define SPECTRUMCOMPRESS_H

// Turns a spectrum in dB into the signed bytes of a spectrum frame.
class SpectrumCompress
{
public:
    // Each byte stands for (byte - 30) dB, from -110 (-140 dB and below, and NaN) to
    // 50 (20 dB and above). Values outside that range are clamped in place.
    static void compress(float* values, signed char* out, int count);

    // Peak-holding reduction of inCount bins to outCount: each output holds the
    // largest input of its share. Returns the number written, or -1 (nothing written)
    // when outCount is larger than inCount or either count is not positive.
    static int resizeBuffer(const signed char* in, int inCount, signed char* out, int outCount);

    SpectrumCompress() = delete;
};

#endif // SPECTRUMCOMPRESS_H
