"""The real program with the real Sondrel engine: a test device streams a tone, a
WebSocket client starts it and hears the tone in its audio frames, sees it in its
spectrum frames and reads it on the S-meter."""
import json
import os
import re
import struct
import sys
import time
import unittest

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from valkorharness import ServerTest, frame_header, slow_factor, tone_amplitude  # noqa: E402

ENGINE_SET = ("gui", "device", "device2", "libopusplugin.so", "libSondrel.so")
RATE = 192000
TONE_HZ = 11000.0
# Upper sideband around a shift of 10 kHz: the tone comes out at 1 kHz. AGC off at
# 0 dB, so the audio is the tone's own level times the chain's output gain of 0.7.
RECEIVE = "mod:4;filter:300,3000;heterodyne:10000;agc_mode:0;agc_gain:0;"


def resampler_gain():
    """DC gain of the 8-tap windowed-sinc prototype (cut-off 0.4, Blackman-Nuttall with
    its gain correction) that the S-meter scale counts in: about 2.739."""
    n = numpy.arange(8)
    c = 2 * numpy.pi * n / 7
    window = (0.3635819 - 0.4891775 * numpy.cos(c) + 0.1365995 * numpy.cos(2 * c)
              - 0.0106411 * numpy.cos(3 * c)) * 2.7542287033
    k = n - 3.5
    return float(numpy.sum(numpy.sin(2 * numpy.pi * 0.4 * k) / (numpy.pi * k) * window))


def device(serial, amplitude, prefix):
    return {
        prefix + "DEVICES": json.dumps([{"serial": serial, "rates": [RATE]}]),
        prefix + "TONE_HZ": str(TONE_HZ),
        prefix + "TONE_AMPLITUDE": str(amplitude),
        prefix + "NOISE_AMPLITUDE": "0.0001",
    }


class Engine(ServerTest, unittest.TestCase):
    # A loud device (TestDevice) and the same tone 20 dB down (TestDevice2).
    DEVICES = [{"serial": "LOUD", "rates": [RATE]}]

    def run_engine(self):
        env = device("LOUD", 0.1, "VALKOR_TESTDEVICE_")
        env.update(device("SOFT", 0.01, "VALKOR_TESTDEVICE2_"))
        del env["VALKOR_TESTDEVICE_DEVICES"]
        return self.run_valkor(plugins=ENGINE_SET, env=env)

    def settle(self, client):
        """Messages and frames that arrive from now on, after the chain has settled."""
        time.sleep(1.0 * slow_factor())
        return time.monotonic()

    @staticmethod
    def smeter(client, since):
        return [float(m.group(1)) for t, kind, text in client.messages("text") if t > since
                for m in re.finditer(r"smeter:(-?[0-9.]+);", text)]

    def test_tone_reaches_audio_spectrum_and_smeter(self):
        run = self.run_engine()
        client = self.started(run, "LOUD")
        client.send_text(RECEIVE)
        since = self.settle(client)

        def audio(c):
            return [p for t, k, p in c.messages("binary") if t > since and p[0] == 2]

        # Half a second of stereo PCM, four bytes a sample.
        self.assertTrue(client.wait(lambda c: sum(len(f) - 18 for f in audio(c)) >= 4 * 24000, 10))
        audio = audio(client)
        pcm = numpy.concatenate([numpy.frombuffer(f[18:18 + frame_header(f)["length"]], "<i2").reshape(-1, 2)
                                 for f in audio]) / 32767.0
        self.assertGreaterEqual(len(pcm), 24000)
        # A complex tone at +1 kHz: cosine on the left (I), sine on the right (Q).
        for side in (0, 1):
            self.assertAlmostEqual(tone_amplitude(pcm[:, side], 1000.0), 0.07, delta=0.002)
        spectrum = numpy.abs(numpy.fft.rfft(pcm[:, 0] * numpy.hanning(len(pcm))))
        self.assertAlmostEqual(numpy.argmax(spectrum) * 48000.0 / len(pcm), 1000.0, delta=48000.0 / len(pcm))

        # The spectrum frames: 2048 bins of the device's 16384, 0 Hz at the middle, each
        # byte (dB + 30); the tone (0.1, -20 dB) in the bin that holds its frequency.
        spectra = [p for t, k, p in client.messages("binary") if t > since and p[0] == 0]
        self.assertTrue(spectra)
        bins = numpy.frombuffer(spectra[-1][18:], numpy.int8).astype(int) - 30
        self.assertEqual(len(bins), 2048)
        self.assertEqual(int(numpy.argmax(bins)), int((8192 + TONE_HZ / RATE * 16384) // 8))
        self.assertAlmostEqual(int(bins.max()), -20, delta=1)
        self.assertLess(numpy.median(bins), -60)

        # The S-meter scale clients are calibrated on: the energy of a 1 ms block of the
        # filtered tone at 48 kHz after a resampler of gain G, 20 log10(sqrt(S)) - 30.
        readings = self.smeter(client, since)
        self.assertGreaterEqual(len(readings), 3)
        energy = 48 * (0.1 * resampler_gain()) ** 2
        self.assertAlmostEqual(readings[-1], 20 * numpy.log10(numpy.sqrt(energy)) - 30, delta=1.0, msg=readings)

    def test_smeter_moves_20_db_with_the_signal(self):
        run = self.run_engine()
        levels = {}
        for serial in ("LOUD", "SOFT"):
            client = self.started(run, serial)
            client.send_text(RECEIVE)
            since = self.settle(client)
            self.assertTrue(client.wait(lambda c: len(self.smeter(c, since)) >= 5, 5))
            levels[serial] = numpy.median(self.smeter(client, since))
            client.send_text("stop;")
            client.close()
        self.assertAlmostEqual(levels["LOUD"] - levels["SOFT"], 20.0, delta=0.5)


if __name__ == "__main__":
    unittest.main()
