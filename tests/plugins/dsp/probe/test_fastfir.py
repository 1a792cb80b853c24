"""Fast FIR filter measured from outside: kernel, pass band, -6 dB edges, stop band."""

import unittest

import numpy as np
from scipy.signal import windows

import dspprobe as dp


def expected_impulse(low, high, taps, window):
    """Windowed sinc moved to the band centre, scaled by the largest part of its response."""
    d, s = low - high, low + high
    n = np.arange(taps) - taps // 2 + 1
    g = d * np.sinc(d * n)
    k = 2 * g * np.exp(1j * np.pi * s * n) * window(taps)
    size = 1 << int(np.ceil(np.log2(taps + 255)))
    spectrum = np.fft.fft(k, size)
    return k / max(np.abs(spectrum.real).max(), np.abs(spectrum.imag).max())


class FastFirResponse(unittest.TestCase):
    def impulse_response(self, length=8192, **params):
        x = np.zeros(length, complex)
        x[0] = 1
        return dp.run("fastfir", x, **params)

    def test_impulse_response_is_the_normalised_kernel(self):
        cases = [
            (dict(rate=1, low=-0.1, high=0.1, taps=255), lambda n: windows.nuttall(n, sym=True)),
            (dict(rate=48000, low=-2700, high=-300, taps=1400), lambda n: windows.nuttall(n, sym=True)),
            (dict(rate=48000, low=50, high=2700, taps=500, window="hamming"), lambda n: windows.hamming(n, sym=True)),
        ]
        for params, window in cases:
            h = self.impulse_response(**params)
            rate, taps = params["rate"], params["taps"]
            ref = expected_impulse(params["low"] / rate, params["high"] / rate, taps, window)
            self.assertLess(np.abs(h[:taps] - ref).max(), 1e-12, params)
            self.assertLess(np.abs(h[taps:]).max(), 1e-12, params)

    def test_pass_band_edges_and_stop_band(self):
        rate, low, high = 48000.0, -2700.0, -300.0
        h = self.impulse_response(rate=rate, low=low, high=high, taps=1400)
        spectrum = np.fft.fft(h, 1 << 20)
        f = np.fft.fftfreq(1 << 20) * rate
        mag = dp.db(spectrum)
        at = lambda freq: mag[np.argmin(np.abs(f - freq))]
        self.assertAlmostEqual(at(low), -6.02, delta=0.1)
        self.assertAlmostEqual(at(high), -6.02, delta=0.1)
        band = (f > low + 150) & (f < high - 150)
        self.assertLess(np.ptp(mag[band]), 0.05)
        self.assertLess(np.abs(mag[band]).max(), 0.05)
        stop = (f < low - 200) | (f > high + 200)
        self.assertLess(mag[stop].max(), -100)
        # The band passes with its sign inverted.
        centre = np.argmin(np.abs(f - (low + high) / 2))
        delay = 1400 // 2 - 1
        rotated = spectrum[centre] * np.exp(2j * np.pi * f[centre] / rate * delay)
        self.assertAlmostEqual(rotated.real, -1.0, delta=0.01)


if __name__ == "__main__":
    unittest.main()
