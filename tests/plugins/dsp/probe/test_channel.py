"""A client's whole receive and transmit chains through the probe, measured with numpy.

Receive runs with the AGC off at 0 dB fixed gain, so every level is the signal's own
level times the chain's output gain of 0.7 (0.2 for wide FM).
"""

import unittest

import numpy as np

import dspprobe as dp

AUDIO = 48000


def rx(x, rate, **params):
    params.setdefault("agc", 0)
    params.setdefault("gain", 0)
    return dp.run("rx", x, rate=rate, block=int(rate // 1000), **params)


def tone_at(y, hz, rate=AUDIO):
    """Amplitude of the complex tone at hz in y (least squares over whole cycles)."""
    k = np.arange(len(y))
    return abs(np.mean(y * np.exp(-2j * np.pi * hz / rate * k)))


def strongest(y, rate=AUDIO):
    spec = np.abs(np.fft.fft(y * np.hanning(len(y))))
    return np.fft.fftfreq(len(y), 1 / rate)[np.argmax(spec)]


def settled(y, seconds=0.25):
    """The last part, after the fade-in and the filters have settled."""
    return y[-int(seconds * AUDIO):]


def fm(deviation, modulation, rate, n, amplitude=1.0):
    k = np.arange(n)
    return amplitude * np.exp(1j * deviation / modulation * np.sin(2 * np.pi * modulation * k / rate))


class Receive(unittest.TestCase):
    def test_each_modulation_gives_its_tone_and_level(self):
        rate = 192000
        n = rate // 2
        k = np.arange(n)
        am = 0.1 * (1 + 0.5 * np.cos(2 * np.pi * 1000 * k / rate))
        # The envelope demodulators' post filter passes 0..filter Hz only: of the real
        # envelope's 0.05 cosine it keeps the positive half, which comes out with I and
        # Q in quadrature, each 0.05 / sqrt(2).
        envelope = 0.7 * 0.05 / np.sqrt(2)
        # Narrow FM as the demodulator alone gives it at the audio rate.
        nfm = 0.7 * np.std(dp.run("nfm", fm(3000, 1000, AUDIO, AUDIO // 2, 0.1), rate=AUDIO)[AUDIO // 4:].real) * np.sqrt(2)
        cases = [
            # name, mod, signal, params, audio tone (Hz, complex), amplitude, tolerance
            ("AM", 0, am, {}, 1000, None, envelope, 0.001),
            ("SAM", 1, am * np.exp(0.7j), {}, 1000, None, envelope, 0.001),
            ("DSB", 2, dp.tone(1000, rate, n, 0.1), {}, 1000, 1000, 0.07, 0.001),
            ("LSB", 3, dp.tone(-1000, rate, n, 0.1), {"low": -2700, "high": -300}, -1000, -1000, 0.07, 0.001),
            ("USB", 4, dp.tone(1000, rate, n, 0.1), {"low": 300, "high": 2700}, 1000, 1000, 0.07, 0.001),
            ("CW", 5, 0.1 * np.ones(n, complex), {"low": -500, "high": 500, "pitch": 800}, 800, 800, 0.07, 0.001),
            ("NFM", 6, fm(3000, 1000, rate, n, 0.1), {}, 1000, None, nfm, 0.03 * nfm),
        ]
        for name, mod, x, params, hz, complex_hz, amplitude, tolerance in cases:
            with self.subTest(name):
                y = settled(rx(x, rate, mod=mod, **params))
                self.assertEqual(abs(strongest(y.real)), abs(hz))
                if complex_hz is not None:
                    self.assertEqual(strongest(y), complex_hz)
                    self.assertAlmostEqual(tone_at(y, complex_hz), amplitude, delta=tolerance)
                else:
                    self.assertAlmostEqual(np.std(y.real) * np.sqrt(2), amplitude, delta=tolerance)

    def test_wide_fm(self):
        rate, dev = 192000, 75000
        y = settled(rx(fm(dev, 1000, rate, rate // 2), rate, mod=7))
        a = 1 - np.exp(-20000 / rate)
        deemphasis = abs(a / (1 - (1 - a) * np.exp(-2j * np.pi * 1000 / rate)))
        self.assertEqual(strongest(y.real), 1000)
        self.assertAlmostEqual(np.std(y.real) * np.sqrt(2), 0.2 * 4 * dev / rate * deemphasis, delta=0.005)

    def test_upper_sideband_rejects_the_lower_by_more_than_90_db(self):
        for rate in (192000, 312500, 3072000):
            with self.subTest(rate=rate):
                n = rate // 2
                wanted = settled(rx(dp.tone(1000, rate, n, 0.5), rate, mod=4, low=300, high=2700))
                unwanted = settled(rx(dp.tone(-1000, rate, n, 0.5), rate, mod=4, low=300, high=2700))
                ratio = np.sqrt(np.mean(np.abs(unwanted) ** 2) / np.mean(np.abs(wanted) ** 2))
                self.assertLess(dp.db(ratio), -90)

    def test_strong_signals_beside_the_band_stay_out(self):
        # A signal 45 kHz off aliases onto -3 kHz at the audio rate unless the
        # anti-alias filter stops it; at every device rate it must stay far down.
        for rate in (192000, 768000, 3072000):
            with self.subTest(rate=rate):
                n = rate // 4
                y = settled(rx(dp.tone(45000, rate, n, 0.5), rate, mod=2), 0.1)
                self.assertLess(dp.db(np.max(np.abs(y)) / 0.35), -90)

    def test_heterodyne_moves_a_signal_to_the_centre(self):
        rate = 192000
        y = settled(rx(dp.tone(25000, rate, rate // 2, 0.1), rate, mod=2, heterodyne=24000))
        self.assertEqual(strongest(y), 1000)
        self.assertAlmostEqual(tone_at(y, 1000), 0.07, delta=0.001)

    def test_volume(self):
        rate = 192000
        x = dp.tone(1000, rate, rate // 2, 0.1)
        self.assertEqual(np.max(np.abs(rx(x, rate, mod=2, volume=-60))), 0.0)
        louder = settled(rx(x, rate, mod=2, volume=-12))
        self.assertAlmostEqual(tone_at(louder, 1000), 0.07 * 10 ** (-12 / 30), delta=1e-4)

    def test_agc_brings_weak_and_strong_signals_to_one_level(self):
        rate = 192000
        levels = []
        for amplitude in (0.001, 0.1):
            y = rx(dp.tone(1000, rate, 2 * rate, amplitude), rate, mod=4, low=300, high=2700, agc=3, gain=120)
            levels.append(np.max(np.abs(settled(y, 0.5))))
        self.assertAlmostEqual(levels[0], 0.7, delta=0.02)
        self.assertAlmostEqual(levels[1], 0.7, delta=0.02)

    def test_smeter_follows_the_signal_20_db(self):
        rate = 192000
        readings = []
        for amplitude in (0.01, 0.1):
            s = dp.run("rx", dp.tone(1000, rate, rate, amplitude), rate=rate, mod=4, low=300, high=2700,
                       smeter=1, block=192).real
            readings.append(s[-1])
        self.assertAlmostEqual(readings[1] - readings[0], 20.0, delta=0.1)


class Transmit(unittest.TestCase):
    @staticmethod
    def voice(hz, amplitude, n=AUDIO):
        """Microphone audio as the client sends it: the same signal on both channels."""
        s = amplitude * np.cos(2 * np.pi * hz * np.arange(n) / AUDIO)
        return s + 1j * s

    def test_sidebands(self):
        audio = self.voice(1000, 0.5)
        for name, mod, keep, drop, amplitude in (("USB", 4, 1000, -1000, 0.5), ("LSB", 3, -1000, 1000, 0.5)):
            with self.subTest(name):
                y = dp.run("tx", audio, rate=192000, mod=mod, block=480)[AUDIO // 2:]
                self.assertEqual(strongest(y), keep)
                self.assertAlmostEqual(tone_at(y, keep), amplitude, delta=0.005)
                self.assertLess(dp.db(tone_at(y, drop) / tone_at(y, keep)), -60)

        y = dp.run("tx", audio, rate=192000, mod=2, block=480)[AUDIO // 2:]
        self.assertAlmostEqual(tone_at(y, 1000), tone_at(y, -1000), delta=0.001)
        self.assertAlmostEqual(np.max(np.abs(y.real)), 0.5 * 0.7071, delta=0.005)

    def test_am_carrier_and_index(self):
        y = dp.run("tx", self.voice(1000, 0.5), rate=192000, mod=0, block=480)[AUDIO // 2:]
        carrier = abs(np.mean(y.real))
        self.assertAlmostEqual(carrier, 0.5 * 0.7404572674509, delta=0.002)
        self.assertAlmostEqual(np.std(y.real) * np.sqrt(2) / carrier, 0.5, delta=0.01)
        self.assertTrue(np.allclose(y.real, y.imag))

    def test_silent_modulations_and_transmit_rate(self):
        for mod in (5, 6, 7):
            y = dp.run("tx", self.voice(1000, 0.5), rate=192000, mod=mod, block=480)
            self.assertEqual(len(y), AUDIO)
            self.assertFalse(np.any(y))
        y = dp.run("tx", self.voice(1000, 0.5), rate=312500, mod=4, block=480)
        self.assertAlmostEqual(len(y), 39062.5, delta=2)
        self.assertAlmostEqual(strongest(y[len(y) // 2:], 39062.5), 1000, delta=2)


if __name__ == "__main__":
    unittest.main()
