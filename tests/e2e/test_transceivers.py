"""The real program with its real plug-ins in a private test LAN: the simulator plays
one transceiver of each model in the radio namespace, the server finds them by
broadcast, and a WebSocket client lists, starts, tunes, keys and stops them."""
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
import numpy  # noqa: E402

from valkorharness import (OpusEncoder, ServerTest, frame_header, make_frame, slow_factor,  # noqa: E402
                           tone_amplitude, wait_until)
from valkorsim.testlan import TestLan, device_address  # noqa: E402

SIMULATOR = os.path.join(HERE, "..", "..", "tools", "sim", "valkor-sim")
PLUGINS = ("gui", "libSondrel.so", "libopusplugin.so", "libPimbrel.so", "libTessmor.so", "libHalvar.so")

# One device of each model, each with a control port of its own: the server binds
# every opened device's control port number on its side.
DEVICES = [
    {"model": "Pimbrel", "address": device_address(0), "port": 50001, "serial": "KRV03000000001",
     "rates": "48000.0,96000.0,192000.0,384000.0"},
    {"model": "Tessmor", "address": device_address(1), "port": 50011, "serial": "KRV06000000002",
     "rates": "39062.5,78125.0,156250.0,312500.0"},
    {"model": "Halvar", "address": device_address(2), "port": 50021, "serial": "KRV05000000003",
     "rates": "39062.5,78125.0,156250.0,312500.0"},
]


class Simulator:
    """valkor-sim in the radio namespace, driven over its standard input."""

    def __init__(self, lan, extra=()):
        argv = ["/usr/bin/python3", SIMULATOR, "--control", "--discovery"] + list(extra)
        for d in DEVICES:
            argv += ["--device", "%s@%s:%d" % (d["model"], d["address"], d["port"])]
        self.process = lan.popen_radio(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise AssertionError("simulator did not start: %r" % line)

    def command(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def state(self, device):
        return self.command(cmd="state", device=device)["state"]

    def received(self, device, code):
        """Payloads of the requests with this command code that reached the device."""
        log = self.command(cmd="log", device=device)["log"]
        out = []
        for _, direction, _, data in log:
            raw = bytes.fromhex(data)
            if direction == "in" and len(raw) >= 18 and raw[2] | raw[3] << 8 == code:
                out.append(raw[18:])
        return out

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class LanServerTest(ServerTest):
    SIM_OPTIONS = ()

    def setUp(self):
        reason = TestLan.skip_reason()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.lan = TestLan(devices=len(DEVICES)).up()
        self.addCleanup(self.lan.down)
        self.sim = Simulator(self.lan, self.SIM_OPTIONS)
        self.addCleanup(self.sim.close)

    def run_server(self):
        return self.run_valkor(plugins=PLUGINS, devices=[])

    def device_list(self, run):
        time.sleep(0.15)  # the next connection searches again
        viewer = self.connect(run)
        viewer.send_text("devices;")
        texts = viewer.wait(lambda c: c.texts(), 5)
        viewer.shutdown()
        return "".join(texts or [])


def listing(d):
    return ("device:%s,%s,%s,%d;transceiver:1;sample_rate_available:%s;preamps_available:-20,-10,0,10;device_end;"
            % (d["model"], d["serial"], d["address"], d["port"], d["rates"]))


class Transceivers(LanServerTest, unittest.TestCase):
    # The devices stream: a transceiver that falls silent reports itself stopped, and
    # the program then closes its client.
    SIM_OPTIONS = ("--stream",)

    def test_found_started_tuned_keyed_and_stopped(self):
        run = self.run_server()
        listed = self.device_list(run)
        for d in DEVICES:
            self.assertIn(listing(d), listed)

        codes = {"Pimbrel": {"keyer": 0x19}, "Tessmor": {"keyer": 0x23}, "Halvar": {"keyer": 0x23}}
        for index, d in enumerate(DEVICES):
            with self.subTest(d["model"]):
                client = self.started(run, d["serial"])
                self.assertIn("current_transceiver:1;", client.texts())
                self.assertTrue(wait_until(lambda: self.sim.state(index)["streaming"], 5 * slow_factor()))

                # A second client is refused while the first holds the device, and
                # (once the list has caught up with the start) does not see it listed.
                other = self.connect(run)
                other.send_text("start:%s,0;" % d["serial"])
                self.assertFalse(other.wait_text("state;", 1.0))
                other.shutdown()
                self.assertTrue(wait_until(lambda: d["serial"] not in self.device_list(run), 3 * slow_factor()))

                client.send_text("osc:7074000;")
                self.assertTrue(wait_until(lambda: self.sim.state(index)["rx_freq"][0] == 70740000,
                                           5 * slow_factor()), self.sim.state(index))

                # Remote keying: key down, up, dash, dot, with the client's spacing.
                for message in ("rm_cw=0_2_1_1", "rm_cw=30_2_0_0", "rm_cw=30_0_1_0", "rm_cw=30_0_0_0",
                                "rm_cw=30_1_1_0", "rm_cw=30_1_0_0"):
                    client.send_text("cw_keyer:%s;" % message)
                keyer = codes[d["model"]]["keyer"]
                self.assertTrue(wait_until(lambda: len(self.sim.received(index, keyer)) >= 6, 5 * slow_factor()))
                keys = [int.from_bytes(p[:4], "little") for p in self.sim.received(index, keyer)]
                # An unanswered request goes out again; the order of the changes counts.
                changes = [k for i, k in enumerate(keys) if i == 0 or k != keys[i - 1]]
                self.assertEqual(changes, [8, 0, 1, 0, 2, 0])

                client.send_text("stop;")
                self.assertTrue(wait_until(lambda: not self.sim.state(index)["streaming"], 5 * slow_factor()))
                client.shutdown()

        # Every device is found again, free, by a later search.
        self.assertTrue(wait_until(lambda: all(listing(d) in self.device_list(run) for d in DEVICES),
                                   5 * slow_factor()))



# The simulator's tone: 1 kHz above the centre, -60 dB full scale. The driver corrects
# the received level by the device's calibration for the preamplifier in use (the
# simulator's values give 32.5 dB on the first revision and 31 dB on the second at
# preamplifier 0); upper sideband, AGC off at 0 dB, the chain's output gain is 0.7.
TONE_DB = -60.0
CORRECTION_DB = {"Pimbrel": 32.5, "Tessmor": 31.0, "Halvar": 31.0}
RECEIVE = "mod:4;filter:300,3000;heterodyne:0;agc_mode:0;agc_gain:0;"


class Streaming(LanServerTest, unittest.TestCase):
    SIM_OPTIONS = ("--stream", "--stream-level", str(TONE_DB), "--stream-tone", "1000")

    def audio(self, client, since):
        frames = [p for t, k, p in client.messages("binary") if t > since and p[0] == 2]
        if not frames:
            return numpy.zeros((0, 2))
        return numpy.concatenate([numpy.frombuffer(f[18:18 + frame_header(f)["length"]], "<i2").reshape(-1, 2)
                                  for f in frames]) / 32767.0

    def test_hears_transmits_and_reads_telemetry(self):
        run = self.run_server()
        encoder = OpusEncoder(2)
        t = numpy.arange(480) / 48000.0
        voice = encoder.encode(numpy.stack([0.3 * numpy.sin(2 * numpy.pi * 700 * t)] * 2, axis=1))
        for index, d in enumerate(DEVICES):
            with self.subTest(d["model"]):
                client = self.started(run, d["serial"])
                client.send_text(RECEIVE + "osc:7100000;")
                time.sleep(1.0 * slow_factor())
                since = time.monotonic()
                self.assertTrue(client.wait(lambda c: len(self.audio(c, since)) >= 24000, 10))
                pcm = self.audio(client, since)
                expected = 10 ** ((TONE_DB + CORRECTION_DB[d["model"]]) / 20) * 0.7
                self.assertAlmostEqual(tone_amplitude(pcm[:, 0], 1000.0), expected, delta=0.1 * expected)
                spectrum = numpy.abs(numpy.fft.rfft(pcm[:, 0] * numpy.hanning(len(pcm))))
                self.assertAlmostEqual(numpy.argmax(spectrum) * 48000.0 / len(pcm), 1000.0,
                                       delta=2 * 48000.0 / len(pcm))

                # Transmit the client's voice: the device receives modulated I/Q and
                # reports power and SWR meanwhile.
                client.send_text("tx:1,7100000;")
                self.assertTrue(wait_until(lambda: self.sim.state(index)["trx"] == 1, 5 * slow_factor()))
                for _ in range(150):
                    client.send_binary(make_frame(payload=voice))
                    time.sleep(0.01)
                stats = self.sim.command(cmd="stream", device=index)["stats"]
                self.assertGreater(stats["tx_samples"], 0, stats)
                self.assertGreater(stats["tx_rms"], 0.01, stats)
                power = client.wait_text("tx_power:", 5)
                swr = client.wait_text("tx_swr:", 5)
                self.assertTrue(power and swr, client.texts()[-5:])
                self.assertAlmostEqual(float(power[0][9:-1]), 5.0, delta=0.01)
                self.assertEqual(swr[0], "tx_swr:1.5;")
                client.send_text("tx:0;")
                self.assertTrue(wait_until(lambda: self.sim.state(index)["trx"] == 0, 5 * slow_factor()))
                client.send_text("stop;")
                client.shutdown()

    def test_second_client_leaves_no_gap(self):
        """A new connection makes the program search the LAN while the first client
        listens: the first client's audio goes on without a lost frame or sample."""
        run = self.run_server()
        held = DEVICES[0]
        client = self.started(run, held["serial"])
        client.send_text(RECEIVE + "osc:7100000;")
        time.sleep(1.0 * slow_factor())
        since = time.monotonic()
        time.sleep(0.5)
        other = self.connect(run)  # admitted once the search has ended
        other.send_text("devices;")
        listed = "".join(other.wait(lambda c: c.texts(), 5 * slow_factor()) or [])
        other.shutdown()
        for d in DEVICES[1:]:
            self.assertIn(listing(d), listed)
        self.assertNotIn(held["serial"], listed)
        time.sleep(0.5)
        until = time.monotonic()

        frames = [p for t, k, p in client.messages("binary") if since < t < until and p[0] == 2]
        sequences = [frame_header(f)["sequence"] for f in frames]
        self.assertGreater(len(frames), 50)
        self.assertEqual([(b - a) % 65536 for a, b in zip(sequences, sequences[1:])], [1] * (len(frames) - 1),
                         "a frame of the first client's audio was lost")
        # The tone's phase, millisecond by millisecond: a lost stream datagram (200
        # samples) turns it by tens of degrees, inserted silence drops its level.
        pcm = numpy.concatenate([numpy.frombuffer(f[18:18 + frame_header(f)["length"]], "<i2").reshape(-1, 2)
                                 for f in frames])[:, 0] / 32767.0
        n = numpy.arange(len(pcm))
        blocks = len(pcm) // 48
        tone = (pcm * numpy.exp(-2j * numpy.pi * 1000.0 * n / 48000.0))[:blocks * 48].reshape(blocks, 48).mean(axis=1)
        expected = 10 ** ((TONE_DB + CORRECTION_DB[held["model"]]) / 20) * 0.7 / 2
        self.assertGreater(numpy.min(numpy.abs(tone)), 0.7 * expected, "a gap of silence in the first client's audio")
        steps = numpy.degrees(numpy.abs(numpy.diff(numpy.unwrap(numpy.angle(tone)))))
        self.assertLess(numpy.max(steps), 15.0, "a jump in the first client's audio")


if __name__ == "__main__":
    unittest.main()
