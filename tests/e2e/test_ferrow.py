"""The real program with the real FerrowDDC, Sondrel and Opus plug-ins and the test
GUI, in a private test LAN: a simulated FerrowDDC receiver and a simulated
transceiver of another model answer the search; a WebSocket client starts the
receiver at every rate and hears its tone, and a second client connecting (which
makes the program search again) leaves no gap in the first client's audio."""
import json
import os
import subprocess
import sys
import time
import unittest

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
from valkorharness import ServerTest, frame_header, slow_factor, tone_amplitude  # noqa: E402
from valkorsim.testlan import BROADCAST, TestLan, device_address  # noqa: E402

PLUGINS = ("gui", "libopusplugin.so", "libSondrel.so", "libFerrowDDC.so")
SERIAL = "KRV01000500001"
TONE_HZ = 11000.0
LEVEL = 0.1
# The receiver's calibration: +2 dB at the 0 dB preamplifier step.
LEVELS = [-1.0, 2.0, 0, 0, 0, 0, 0, 0]
GAIN = 10 ** (2.0 / 20)
# Upper sideband around a shift of 10 kHz: the tone comes out at 1 kHz, AGC off at
# 0 dB, so at the tone's level times the chain's output gain of 0.7.
RECEIVE = "mod:4;filter:300,3000;heterodyne:10000;agc_mode:0;agc_gain:0;"
RATES = (39062.5, 78125.0, 156250.0, 312500.0)


def setUpModule():
    reason = TestLan.skip_reason()
    if reason:
        raise unittest.SkipTest(reason)


def audio_frames(client, since):
    return [(t, p) for t, k, p in client.messages("binary") if t > since and p and p[0] == 2]


def pcm(frames):
    return numpy.concatenate([numpy.frombuffer(p[18:18 + frame_header(p)["length"]], "<i2").reshape(-1, 2)
                              for _, p in frames]) / 32767.0


class Ferrow(ServerTest, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.lan = TestLan(devices=2).up()
        self.addCleanup(self.lan.down)
        receiver = {"address": device_address(0), "number": 1, "code1": 0, "code2": 5, "levels": LEVELS,
                    "tone": [TONE_HZ, -TONE_HZ], "level": LEVEL}
        self.sim = self.start_radio(["-m", "valkorsim.ferrow", json.dumps(receiver)], stdin=subprocess.PIPE)
        answers = [{"model": "FerrowDDC", "address": device_address(0), "number": 1, "code2": 5},
                   {"model": "Tessmor", "address": device_address(1), "number": 9}]
        self.start_radio(["-m", "valkorsim.discovery", json.dumps(answers), json.dumps([BROADCAST])])

    def start_radio(self, argv, **kwargs):
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "sim"))
        process = self.lan.popen_radio(["/usr/bin/python3"] + argv, stdout=subprocess.PIPE, text=True, env=env,
                                       **kwargs)

        def stop():
            process.terminate()
            process.wait()
            process.stdout.close()
            if process.stdin:
                process.stdin.close()
        self.addCleanup(stop)
        self.assertEqual(process.stdout.readline().strip(), "ready")
        return process

    def sim_stats(self):
        self.sim.stdin.write("stats\n")
        self.sim.stdin.flush()
        return json.loads(self.sim.stdout.readline())

    def run_server(self):
        try:
            return self.run_valkor(plugins=PLUGINS, devices=[])
        except AssertionError as e:
            raise AssertionError("%s\nlog:\n%s" % (e, self.log()[-3000:]))

    def start_client(self, run, rate_index):
        time.sleep(0.15)  # late enough for the program to search again
        client = self.connect(run)
        client.send_text("start:%s,%d;" % (SERIAL, rate_index))
        self.assertTrue(client.wait_text("state;", timeout=10), client.texts())
        client.send_text(RECEIVE)
        return client

    def test_hears_the_tone_at_every_rate(self):
        run = self.run_server()
        for index, rate in enumerate(RATES):
            with self.subTest(rate=rate):
                client = self.start_client(run, index)
                texts = "".join(client.texts())
                self.assertIn("current_sample_rate_available:", texts)
                time.sleep(1.0 * slow_factor())
                since = time.monotonic()
                self.assertTrue(client.wait(lambda c: sum(len(p) - 18 for _, p in audio_frames(c, since))
                                            >= 4 * 24000, 10))
                audio = pcm(audio_frames(client, since))
                for side in (0, 1):
                    self.assertAlmostEqual(tone_amplitude(audio[:, side], 1000.0), LEVEL * GAIN * 0.7,
                                           delta=0.004)
                spectrum = numpy.abs(numpy.fft.rfft(audio[:, 0] * numpy.hanning(len(audio))))
                self.assertAlmostEqual(numpy.argmax(spectrum) * 48000.0 / len(audio), 1000.0,
                                       delta=2 * 48000.0 / len(audio))
                state = self.sim_stats()["state"]
                self.assertEqual(state["rate"], rate)
                self.assertTrue(state["lpf"])
                self.assertFalse(state["attenuator"])
                client.close()
                client.wait_closed()
        stats = self.sim_stats()
        self.assertEqual(stats["missing_acks"], 0, stats)
        self.assertEqual(stats["unacked"] < 64, True, stats)

    def test_second_client_leaves_no_gap(self):
        run = self.run_server()
        first = self.start_client(run, 3)
        time.sleep(1.0 * slow_factor())
        since = time.monotonic()
        time.sleep(0.5)
        second = self.connect(run)  # a new connection makes the program search the LAN
        # An answer proves the program has taken the connection in (after its search).
        second.send_text("codecs;")
        self.assertTrue(second.wait_text("codec:", timeout=5 * slow_factor()), second.texts())
        time.sleep(1.5)
        until = time.monotonic()
        frames = [(t, p) for t, p in audio_frames(first, since) if t < until]
        times = [t for t, _ in frames]
        self.assertTrue(frames)
        self.assertLess(max(numpy.diff(times)), 0.25 * slow_factor(), "a gap in the first client's audio")
        samples = sum(frame_header(p)["length"] // 4 for _, p in frames)
        self.assertGreater(samples, 0.85 * 48000 * (until - since))
        audio = pcm(frames)
        self.assertAlmostEqual(tone_amplitude(audio[:, 0], 1000.0), LEVEL * GAIN * 0.7, delta=0.004)
        stats = self.sim_stats()
        self.assertEqual(stats["missing_acks"], 0, stats)


if __name__ == "__main__":
    unittest.main()
