"""Window tables against scipy's definitions and the published side-lobe levels."""

import unittest

import numpy as np
from scipy.signal import windows

import dspprobe as dp

# Gain correction of each shape: 1 / 10^(gain/20).
GAINS = {"sine": -3.93, "sinc": -1.5, "triangular": -6, "hann": -6, "hamming": -5.37, "blackman": -7.54,
         "blackmanharris": -8.91, "nuttall": -9, "blackmannuttall": -8.8, "flattop": 1, "gauss03": -14,
         "gauss05": -9.48, "gauss12": -5.96}


def reference(shape, n):
    """The shape from scipy (or numpy) alone, symmetric, before the gain correction."""
    g = (n - 1) // 2
    x = 2 * np.arange(n) / (n - 1) - 1
    table = {
        "rectangular": lambda: np.ones(n),
        "sine": lambda: np.sin(np.pi * np.arange(n) / (n - 1)),
        "sinc": lambda: np.sinc(x / np.pi),
        "hann": lambda: windows.hann(n, sym=True),
        "hamming": lambda: windows.hamming(n, sym=True),
        "blackman": lambda: windows.blackman(n, sym=True),
        "blackmanharris": lambda: windows.blackmanharris(n, sym=True),
        "nuttall": lambda: windows.general_cosine(n, [0.355768, 0.487396, 0.144232, 0.012604], sym=True),
        "blackmannuttall": lambda: windows.nuttall(n, sym=True),
        "flattop": lambda: windows.general_cosine(n, [1, 1.93, 1.29, 0.388, 0.032], sym=True),
        "gauss03": lambda: np.exp(-0.5 * ((np.arange(n) - g) / (0.3 * g)) ** 2),
        "gauss05": lambda: np.exp(-0.5 * ((np.arange(n) - g) / (0.5 * g)) ** 2),
        "gauss12": lambda: np.exp(-0.5 * ((np.arange(n) - g) / (1.2 * g)) ** 2),
    }
    w = table[shape]()
    return w * 10 ** (-GAINS.get(shape, 0) / 20)


class WindowTables(unittest.TestCase):
    def test_every_shape_matches_scipy(self):
        for shape in list(GAINS) + ["rectangular"]:
            if shape == "triangular":
                continue
            for n in (7, 64, 1001):
                ref = reference(shape, n)
                got64 = dp.run("window", shape=shape, size=n).real
                got32 = dp.run("window", shape=shape, size=n, precision=32).real
                scale = np.abs(ref).max()
                self.assertLess(np.abs(got64 - ref).max(), 1e-12 * scale, "%s N=%d" % (shape, n))
                self.assertLess(np.abs(got32 - ref).max(), 1e-6 * scale, "%s N=%d float" % (shape, n))

    def test_triangle_odd_lengths_are_bartlett(self):
        for n in (5, 101):
            got = dp.run("window", shape="triangular", size=n).real
            ref = windows.bartlett(n) * 10 ** (6 / 20)
            self.assertLess(np.abs(got - ref).max(), 1e-12)

    def test_peak_side_lobes_match_published_levels(self):
        published = {"rectangular": -13.26, "triangular": -26.52, "sine": -23.0, "hann": -31.47,
                     "hamming": -42.68, "blackman": -58.11, "blackmanharris": -92.0, "nuttall": -93.32,
                     "blackmannuttall": -98.17}
        for shape, level in published.items():
            w = dp.run("window", shape=shape, size=1001).real
            self.assertAlmostEqual(dp.peak_sidelobe_db(w), level, delta=0.15, msg=shape)


if __name__ == "__main__":
    unittest.main()
