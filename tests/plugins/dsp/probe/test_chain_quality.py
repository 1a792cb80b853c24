"""Quality of the receive chain at every source rate, measured through the probe: pass
band flatness, opposite sideband, aliases and images, delay, block-length independence,
and the wide-FM level. AGC off at 0 dB fixed gain throughout, so every level is the
signal's own times the chain's output gain."""

import unittest

import numpy as np

import dspprobe as dp

AUDIO = 48000
RATES = (48000, 192000, 312500, 3072000)


def rx(x, rate, block=None, **params):
    params.setdefault("agc", 0)
    params.setdefault("gain", 0)
    return dp.run("rx", x, rate=rate, block=block or max(50, int(rate // 1000)), **params)


def tone_level(y, hz):
    k = np.arange(len(y))
    return abs(np.mean(y * np.exp(-2j * np.pi * hz / AUDIO * k)))


def tones(freqs, rate, n, amplitude):
    k = np.arange(n)
    return sum(amplitude * np.exp(2j * np.pi * f / rate * k) for f in freqs)


def settled(y, seconds=0.1):
    """The last part, after the 30 ms channel filter and the fade-in have settled."""
    return y[-int(seconds * AUDIO):]


class ReceiveQuality(unittest.TestCase):
    def test_pass_band_is_flat_from_300_to_2700_hz(self):
        # Tones on whole cycles of the measuring window, so they do not leak into each other.
        freqs = [300 + 100 * i for i in range(25)]
        for rate in RATES:
            with self.subTest(rate=rate):
                y = settled(rx(tones(freqs, rate, rate // 5, 0.01), rate, mod=4, low=100, high=2900))
                levels = dp.db(np.array([tone_level(y, f) for f in freqs]))
                self.assertLess(levels.max() - levels.min(), 0.05)
                self.assertAlmostEqual(levels.mean(), dp.db(0.007), delta=0.05)

    def test_opposite_sideband_is_120_db_down(self):
        for rate in RATES:
            with self.subTest(rate=rate):
                n = rate // 5
                wanted = settled(rx(dp.tone(1000, rate, n, 0.5), rate, mod=4, low=300, high=2700))
                unwanted = settled(rx(dp.tone(-1000, rate, n, 0.5), rate, mod=4, low=300, high=2700))
                ratio = np.sqrt(np.mean(np.abs(unwanted) ** 2) / np.mean(np.abs(wanted) ** 2))
                self.assertLess(dp.db(ratio), -120)

    def test_aliases_and_images_stay_110_db_below_the_pass_band(self):
        # Every tone here would land at 1 kHz in the audio if a decimation or a
        # resampling stage let it fold or image there.
        for rate in RATES:
            # Folding at the audio rate (the nearest and the farthest), at every half-band
            # stage's output rate, and images of the rational resampler at 312.5 kHz.
            near = [k * AUDIO + 1000 for k in (1, -1, 2, -2)]
            far = [k * AUDIO + 1000 for k in (int(0.45 * rate / AUDIO), -int(0.45 * rate / AUDIO))]
            stages = [rate / 2 ** s + 1000 for s in range(1, 8) if rate / 2 ** s >= AUDIO]
            images = [1000 - 12250, 1000 + 12250, 1000 - 6750] if rate == 312500 else []
            cases = sorted({f for f in near + far + stages + images if 0 < abs(f) < 0.45 * rate and f != 1000})
            if not cases:
                continue
            with self.subTest(rate=rate):
                n = rate // 5
                x = sum(dp.tone(f, rate, n, 0.5 / len(cases)) * np.exp(1j * i) for i, f in enumerate(cases))
                y = settled(rx(x, rate, mod=4, low=300, high=2700))
                reference = 0.7 * 0.5 / len(cases)
                worst = np.max(np.abs(np.fft.fft(y * np.blackman(len(y))))) / np.sum(np.blackman(len(y)))
                self.assertLess(dp.db(worst / reference), -110, msg=cases)

    def test_delay_of_a_tone_burst(self):
        # Time from the burst's start to half the settled output level. The limits are
        # the delay the chain had with one-transform filters and no half-band stages
        # (17.2, 15.2, 15.4 and 15.2 ms), plus 2 ms.
        limits = {48000: 0.0192, 192000: 0.0172, 312500: 0.0174, 3072000: 0.0172}
        for rate in RATES:
            with self.subTest(rate=rate):
                n = rate // 10
                start = n // 4
                x = dp.tone(1000, rate, n, 0.1)
                x[:start] = 0
                y = np.abs(rx(x, rate, mod=4, low=300, high=2700))
                half = np.argmax(y > 0.5 * np.median(y[-AUDIO // 50:]))
                self.assertLess(half / AUDIO - start / rate, limits[rate])

    def test_long_and_short_blocks_give_the_same_audio(self):
        rng = np.random.default_rng(7)
        for rate in RATES:
            with self.subTest(rate=rate):
                n = 65536 if rate < 1000000 else 262144
                x = 0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
                x += dp.tone(1000, rate, n, 0.3)
                short = rx(x, rate, block=50, mod=4, low=300, high=2700)
                long = rx(x, rate, block=16384, mod=4, low=300, high=2700)
                # Fewer than 50 source samples at the end wait in the ring.
                m = min(len(short), len(long))
                self.assertGreater(m, n * AUDIO // rate - 64)
                self.assertLess(np.max(np.abs(short[:m] - long[:m])), 1e-9)

    def test_wide_fm_level_is_the_same_at_every_source_rate(self):
        levels = []
        for rate in (192000, 312500, 3072000):
            k = np.arange(rate // 5)
            x = np.exp(1j * 75000 / 1000 * np.sin(2 * np.pi * 1000 * k / rate))
            y = settled(rx(x, rate, mod=7))
            levels.append(dp.db(np.std(y.real) * np.sqrt(2)))
        self.assertLess(max(levels) - min(levels), 0.5, msg=levels)
        self.assertAlmostEqual(levels[0], dp.db(0.298), delta=0.2)


if __name__ == "__main__":
    unittest.main()
