"""Demodulators, notch, AGC and spectrum through the probe, measured with numpy."""

import unittest

import numpy as np

import dspprobe as dp


def fm(deviation, modulation, rate, n, amplitude=1.0):
    k = np.arange(n)
    return amplitude * np.exp(1j * deviation / modulation * np.sin(2 * np.pi * modulation * k / rate))


def level(y, start):
    """Amplitude of a sine from its RMS."""
    return np.std(y[start:].real) * np.sqrt(2)


class Demodulators(unittest.TestCase):
    def test_nfm_level_follows_deviation(self):
        rate = 48000
        levels = {}
        for mod in (300, 1000, 3000):
            for dev in (1000, 2000, 4000):
                y = dp.run("nfm", fm(dev, mod, rate, rate, 0.3), rate=rate, block=480)
                self.assertTrue(np.allclose(y.real, y.imag))
                levels[mod, dev] = level(y, rate // 2)
        for mod in (300, 1000, 3000):
            self.assertAlmostEqual(levels[mod, 2000] / levels[mod, 1000], 2.0, delta=0.02)
            self.assertAlmostEqual(levels[mod, 4000] / levels[mod, 1000], 4.0, delta=0.04)
        # About 11111 Hz of deviation is full scale; the short output filter, the DC
        # blocker and the loop's own average shape it into a gentle band-pass.
        self.assertAlmostEqual(levels[300, 4000] / (4000 / 11111), 1.0, delta=0.25)
        self.assertGreater(levels[300, 1000], levels[1000, 1000])
        self.assertGreater(levels[1000, 1000], 2 * levels[3000, 1000])

    def test_wfm_level_and_deemphasis(self):
        rate = 192000
        a = 1 - np.exp(-20000 / rate)
        for mod in (1000, 5000, 10000):
            for dev in (25000, 50000):
                y = dp.run("wfm", fm(dev, mod, rate, rate), rate=rate, block=1920)
                w = 2 * np.pi * mod / rate
                deemphasis = abs(a / (1 - (1 - a) * np.exp(-1j * w)))
                # A phase step of pi/2 per sample gives 1: 4 f / rate.
                expected = 4 * dev / rate * deemphasis
                self.assertAlmostEqual(level(y, rate // 2) / expected, 1.0, delta=0.02, msg=(mod, dev))

    def test_wfm_level_does_not_depend_on_the_source_rate(self):
        # A deviation gives the level it gives at 192 kHz: 4 f / 192000.
        mod, dev = 1000, 75000
        for rate in (192000, 312500, 3072000):
            with self.subTest(rate=rate):
                a = 1 - np.exp(-20000 / rate)
                deemphasis = abs(a / (1 - (1 - a) * np.exp(-2j * np.pi * mod / rate)))
                y = dp.run("wfm", fm(dev, mod, rate, rate // 4), rate=rate, block=16384)
                self.assertAlmostEqual(level(y, rate // 8) / (4 * dev / 192000 * deemphasis), 1.0, delta=0.01)

    def test_cw_carrier_becomes_a_tone_at_the_pitch(self):
        rate, pitch = 48000, 700
        carrier = 0.05 * np.ones(rate, dtype=complex)
        y = dp.run("shifter", carrier, rate=rate, freq=-pitch, block=480)
        y = dp.run("agc", y, rate=rate, mode=3, block=480)
        spec = np.abs(np.fft.fft(y[rate // 2:]))
        freqs = np.fft.fftfreq(rate // 2, 1 / rate)
        self.assertEqual(freqs[np.argmax(spec)], pitch)
        self.assertAlmostEqual(np.max(np.abs(y[rate // 2:].real)), 1.0, delta=1e-3)


class Notch(unittest.TestCase):
    def test_tone_in_noise_removed_within_50_ms(self):
        rate = 48000
        rng = np.random.default_rng(1)
        noise = 0.1 * (rng.standard_normal(rate) + 1j * rng.standard_normal(rate)) / np.sqrt(2)
        tone = dp.tone(1234, rate, rate)
        y = dp.run("anf", tone + noise, block=480)
        start = rate // 20
        window = slice(start, start + 4800)
        component = np.mean(y[window] * np.conj(tone[window]))
        self.assertLess(20 * np.log10(abs(component)), -40)
        rest = y[window] - component * tone[window]
        ratio = np.mean(np.abs(rest) ** 2) / np.mean(np.abs(noise[window]) ** 2)
        self.assertLess(abs(10 * np.log10(ratio)), 0.5)


class Spectrum(unittest.TestCase):
    def test_frames_and_tone_bins(self):
        rate, size = 192000, 16384
        f = 1000 * rate / size  # a bin centre
        x = dp.tone(f, rate, rate) + dp.tone(-2 * f, rate, rate, amplitude=0.01)
        s = dp.run("spectrum", x, rate=rate, size=size, block=1000).real.reshape(-1, size)
        self.assertEqual(len(s), rate // round(rate * 0.033))  # 30 frames a second
        last = s[-1]
        self.assertEqual(np.argmax(last), size // 2 + 1000)
        self.assertAlmostEqual(last[size // 2 + 1000], 0.0, delta=0.02)
        self.assertAlmostEqual(last[size // 2 - 2000], -40.0, delta=0.05)


if __name__ == "__main__":
    unittest.main()
