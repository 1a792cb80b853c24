"""FFT, shifter and meter through the probe, against numpy."""

import unittest

import numpy as np

import dspprobe as dp


class ProbeBlocks(unittest.TestCase):
    def test_fft_matches_numpy(self):
        rng = np.random.default_rng(5)
        x = rng.standard_normal(4096) + 1j * rng.standard_normal(4096)
        blocks = x.reshape(-1, 1024)
        ref = np.fft.fft(blocks, axis=1).ravel()
        self.assertLess(np.abs(dp.run("fft64", x, block=1024) - ref).max(), 1e-10)
        self.assertLess(np.abs(dp.run("fft32", x, block=1024) - ref).max(), 1e-2)
        inverse = np.fft.ifft(blocks, axis=1).ravel()
        self.assertLess(np.abs(dp.run("ifft64", x, block=1024) - inverse).max(), 1e-14)
        scaled = np.fft.fft(blocks, axis=1).ravel() / 1024
        self.assertLess(np.abs(dp.run("fft64", x, block=1024, mode=0) - scaled).max(), 1e-13)

    def test_measured_plans_transform_as_estimated_ones(self):
        # planning=measure makes plans as the server does; the results agree to rounding.
        rng = np.random.default_rng(6)
        x = rng.standard_normal(8192) + 1j * rng.standard_normal(8192)
        measured = dp.run("rx", x, rate=192000, block=192, mod=4, low=300, high=2700, agc=0, gain=0, planning="measure")
        estimated = dp.run("rx", x, rate=192000, block=192, mod=4, low=300, high=2700, agc=0, gain=0)
        self.assertEqual(len(measured), len(estimated))
        self.assertLess(np.abs(measured - estimated).max(), 1e-12)
        with self.assertRaises(RuntimeError):
            dp.run("rx", x, planning="fast")

    def test_shifter_moves_a_tone_cleanly(self):
        rate = 192000.0
        x = dp.tone(30000, rate, 1 << 16)
        y = dp.run("shifter", x, rate=rate, freq=12500, block=333)
        ref = dp.tone(17500, rate, 1 << 16)
        self.assertLess(np.abs(y - ref).max(), 1e-10)

    def test_meter_gives_one_smoothed_value_per_block(self):
        x = dp.tone(1000, 48000, 1000, amplitude=0.1)
        v = dp.run("meter", x, block=100).real
        self.assertEqual(len(v), 10)
        expected, level = [], -140.0
        for _ in range(10):
            level = 0.03 * (20 * np.log10(0.1) - 30) + 0.97 * level
            expected.append(level)
        self.assertLess(np.abs(v - expected).max(), 1e-9)


if __name__ == "__main__":
    unittest.main()
