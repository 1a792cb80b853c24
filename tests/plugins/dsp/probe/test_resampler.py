"""Resampler at the rates in use: level and spectral purity of in-band tones, and the
alias rejection of the receive chain (anti-alias filter in front of the resampler)."""

import unittest

import numpy as np
from scipy.signal import windows

import dspprobe as dp


def resample(x, frm, to, block=200):
    return dp.run("resampler", x, block=block, **{"from": frm, "to": to})


def spur_level_db(y, rate, freq):
    """Largest component outside the tone, relative to the tone."""
    y = y[len(y) // 4:]
    n = len(y)
    # Kaiser with beta 20: its own side lobes sit far below what is measured.
    spectrum = np.abs(np.fft.fft(y * windows.kaiser(n, 20)))
    f = np.fft.fftfreq(n) * rate
    i = np.argmin(np.abs(f - freq))
    rest = np.ones(n, bool)
    rest[max(0, i - 40):i + 41] = False
    return dp.db(spectrum[rest].max() / spectrum[i])


class ResamplerQuality(unittest.TestCase):
    def test_in_band_tones_keep_level_and_purity(self):
        cases = [(192000, 48000, 1000), (192000, 48000, 12000), (312500, 48000, 5000), (3072000, 48000, 3000),
                 (48000, 39062.5, 300), (48000, 39062.5, 2700), (39062.5, 48000, 1000), (39062.5, 48000, 5000),
                 (78125, 48000, 4000), (156250, 48000, 8000)]
        for frm, to, freq in cases:
            seconds = 0.3 if frm < 1e6 else 0.1
            y = resample(dp.tone(freq, frm, int(frm * seconds), 0.5), frm, to)
            self.assertAlmostEqual(len(y), frm * seconds * to / frm, delta=2)
            level = np.abs(y[len(y) // 4:]).mean()
            self.assertAlmostEqual(level, 0.5, delta=0.01, msg="%s -> %s at %s Hz" % (frm, to, freq))
            self.assertLess(spur_level_db(y, to, freq), -100, "%s -> %s at %s Hz" % (frm, to, freq))

    def test_receive_chain_rejects_aliases(self):
        for frm in (192000, 312500):
            edge = (48000 - 1000) * 0.5
            for freq in (30000, 45000, 70000):
                x = dp.tone(freq, frm, int(frm * 0.2))
                filtered = dp.run("fastfir", x, rate=frm, low=-edge, high=edge, taps=255)
                y = resample(filtered, frm, 48000)
                self.assertLess(dp.db(np.abs(y[len(y) // 2:]).max()), -100, "%s Hz at %s" % (freq, frm))


if __name__ == "__main__":
    unittest.main()
