"""The real program with the real Sondrel, Opus and Quillon plug-ins in front of the
fake libftdi1 (its folder first in LD_LIBRARY_PATH): one emulated Quillon receiver
with a tone. A WebSocket client lists it, starts it at every rate and hears the tone;
its settings reach the receiver as command frames, also while the stream restarts;
pulling the plug closes the client with one warning and the server goes on serving."""
import os
import re
import sys
import time
import unittest

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from valkorharness import ServerTest, Valkor, frame_header, slow_factor, wait_until  # noqa: E402

SERIAL = "KRV02E2E"
PLUGINS = ("gui", "libopusplugin.so", "libSondrel.so", "libQuillon.so")
RATES = [48000, 96000, 192000, 384000, 768000, 1536000, 1920000, 2560000, 3072000]
TUNED_HZ = 7100000
TONE_HZ = 7111000
LEVEL = 0.1
# Upper sideband around a shift of 10 kHz: the tone (11 kHz above the tuned
# frequency) comes out at 1 kHz, at its own level times the chain's gain of 0.7.
RECEIVE = "osc:%d;mod:4;filter:300,3000;heterodyne:10000;agc_mode:0;agc_gain:0;" % TUNED_HZ


def frequency_word(hz):
    return int(hz * 34.952533333333335) & 0xFFFFFFFF


def frame(code, argument):
    return "5555555555" + "01" + "%02x" % code + argument.to_bytes(4, "little").hex()


class Quillon(ServerTest, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.control = self.ws.path("fakeftdi-control")
        self.frame_log = self.ws.path("fakeftdi-frames")
        open(self.control, "w").close()

    def run_quillon(self):
        env = {
            "VALKOR_FAKEFTDI_BRIDGES": SERIAL + "=Quillon receiver;A0001=Dual RS232-HS",
            "VALKOR_FAKEFTDI_TONE_HZ": str(TONE_HZ),
            "VALKOR_FAKEFTDI_TONE_LEVEL": str(LEVEL),
            "VALKOR_FAKEFTDI_CONTROL": self.control,
            "VALKOR_FAKEFTDI_LOG": self.frame_log,
        }
        self.assertIn("fakeftdi", os.environ.get("LD_LIBRARY_PATH", ""))
        # The engine's start-up (transform plans) takes seconds on a busy machine.
        run = Valkor(self.ws, plugins=PLUGINS, env=env)
        self.runs.append(run)
        run.start()
        if not run.wait_listening(30):
            raise AssertionError("not listening: %r" % run.stderr())
        return run

    def started(self, run, serial, fresh_list=True):
        time.sleep(0.15)
        client = self.connect(run)
        client.send_text("start:%s,0;" % serial)
        if not client.wait_text("state;", timeout=20):
            raise AssertionError("no start answer: %r" % client.texts())
        return client

    def knob(self, line):
        with open(self.control, "a") as f:
            f.write("%s %s\n" % (SERIAL, line))

    def log_lines(self):
        try:
            with open(self.frame_log) as f:
                return [line.split() for line in f if line.startswith(SERIAL + " ")]
        except FileNotFoundError:
            return []

    def frames(self):
        return [parts[1] for parts in self.log_lines() if len(parts) == 2]

    def purged(self):
        """Command bytes the bridge's purges discarded, one count per purge."""
        return [int(parts[2]) for parts in self.log_lines() if len(parts) == 3 and parts[1] == "purged"]

    def last_control(self):
        controls = [f for f in self.frames() if f[12:14] == "02"]
        return int.from_bytes(bytes.fromhex(controls[-1][14:]), "little") & ~(1 << 16) if controls else None

    @staticmethod
    def audio_level(client, since, seconds=0.5):
        def audio(c):
            return [p for t, k, p in c.messages("binary") if t > since and p[0] == 2]

        if not client.wait(lambda c: sum(len(f) - 18 for f in audio(c)) >= 4 * int(48000 * seconds), 10):
            return None
        pcm = numpy.concatenate([numpy.frombuffer(f[18:18 + frame_header(f)["length"]], "<i2").reshape(-1, 2)
                                 for f in audio(client)]) / 32767.0
        spectrum = numpy.abs(numpy.fft.rfft(pcm[:, 0] * numpy.hanning(len(pcm))))
        peak_hz = numpy.argmax(spectrum) * 48000.0 / len(pcm)
        # The tone comes out as cosine (left) and sine (right): its envelope is the
        # level at every sample, and the median ignores a block lost on a busy machine.
        return float(numpy.median(numpy.hypot(pcm[:, 0], pcm[:, 1]))), peak_hz

    def test_lists_and_hears_the_receiver_at_every_rate(self):
        run = self.run_quillon()
        time.sleep(0.15)
        viewer = self.connect(run)
        viewer.send_text("devices;")
        rates = ",".join("%.1f" % r for r in RATES)
        self.assertEqual(viewer.wait(lambda c: c.texts(), 5), [
            "device:Quillon,%s,0.0.0.0,0;transceiver:0;sample_rate_available:%s;"
            "preamps_available:-30,-20,-10,0,6;device_end;" % (SERIAL, rates)])

        client = self.started(run, SERIAL)
        client.send_text(RECEIVE)
        levels = {}
        for rate_id, rate in enumerate(RATES):
            client.send_text("sample_rate:%d;" % rate_id)
            # The receiver runs at that rate: its last control word carries the id and
            # the started bit.
            self.assertTrue(wait_until(lambda: self.last_control() == rate_id | 1 << 19 | (rate_id > 4) << 17,
                                       10 * slow_factor()), (rate, hex(self.last_control() or 0)))
            time.sleep(0.5 * slow_factor())
            measured = self.audio_level(client, time.monotonic())
            self.assertIsNotNone(measured, rate)
            levels[rate] = measured
        for rate, (amplitude, peak_hz) in levels.items():
            self.assertAlmostEqual(peak_hz, 1000.0, delta=10.0, msg=(rate, levels))
            self.assertAlmostEqual(amplitude, 0.7 * LEVEL, delta=0.004, msg=(rate, levels))

    def test_settings_reach_the_receiver_as_frames(self):
        run = self.run_quillon()
        client = self.started(run, SERIAL)
        client.send_text("preamp:2;")
        # Index 2 is -10 dB: attenuator 20 half-dB steps, then the ADC gain register at 0.
        attenuator = frame(4, 20)
        gain = frame(3, 0x2500)
        self.assertTrue(wait_until(lambda: attenuator in self.frames()[-5:] and gain in self.frames()[-5:],
                                   3 * slow_factor()), self.frames()[-8:])
        client.send_text("osc:7050000;")
        self.assertTrue(wait_until(lambda: frame(1, frequency_word(7050000)) in self.frames(), 3 * slow_factor()))
        # The next frame is the control word: started, 48 kHz, no bypass.
        frames = self.frames()
        at = frames.index(frame(1, frequency_word(7050000)))
        self.assertTrue(wait_until(lambda: len(self.frames()) > at + 1, 2))
        self.assertEqual(self.frames()[at + 1], frame(2, 1 << 19))
        # Above the 122.88 MHz clock the phase word wraps: 144.3 MHz tunes its alias at
        # 21.42 MHz, through the bypass.
        client.send_text("osc:144300000;")
        self.assertTrue(wait_until(lambda: frame(1, 0x2CA00000) in self.frames(), 3 * slow_factor()))
        at = self.frames().index(frame(1, 0x2CA00000))
        self.assertTrue(wait_until(lambda: len(self.frames()) > at + 1, 2))
        self.assertEqual(self.frames()[at + 1], frame(2, 1 << 19 | 1 << 16))
        client.send_text("preamp:4;")
        self.assertTrue(wait_until(lambda: frame(3, 0x25C0) in self.frames()[-3:], 3 * slow_factor()))
        # The level the client hears stays calibrated whatever the preamplifier does.
        client.send_text(RECEIVE)
        time.sleep(1.2 * slow_factor())
        amplitude, peak_hz = self.audio_level(client, time.monotonic())
        self.assertAlmostEqual(peak_hz, 1000.0, delta=10.0)
        self.assertAlmostEqual(amplitude, 0.7 * LEVEL, delta=0.004)

    def test_restarts_while_retuning_lose_no_frame(self):
        run = self.run_quillon()
        # Control requests that take a millisecond, as on a busy bus.
        self.knob("control_us 1000")
        client = self.started(run, SERIAL)
        hz = TUNED_HZ
        for restart in range(10):
            rate_id = (restart + 1) % 3
            client.send_text("sample_rate:%d;" % rate_id)
            end = time.monotonic() + 0.25 * slow_factor()
            while time.monotonic() < end:
                hz += 10
                client.send_text("osc:%d;" % hz)
                time.sleep(0.002)
            self.assertTrue(wait_until(lambda: self.last_control() == rate_id | 1 << 19, 10 * slow_factor()),
                            (restart, hex(self.last_control() or 0)))
        # The last tuning reached the receiver, and no command byte was purged on the way.
        self.assertTrue(wait_until(lambda: frame(1, frequency_word(hz)) in self.frames(), 3 * slow_factor()))
        self.assertEqual(self.purged(), [])
        # Tunings that wait together go out as the latest one only: how many frames that
        # leaves depends on how busy the machine is, but each restart saw several.
        self.assertGreater(len([f for f in self.frames() if f[12:14] == "01"]), 50)

    def test_unplugging_closes_the_client_once_and_the_server_goes_on(self):
        run = self.run_quillon()
        client = self.started(run, SERIAL)
        client.send_text(RECEIVE)
        self.assertTrue(client.wait(lambda c: c.frames(2), 5))
        errors = len(run.stderr())
        self.knob("unplug 1")
        self.assertEqual(client.wait_closed(8), 1000)
        time.sleep(1.0)
        self.assertEqual([p[0] for _, _, p in client.messages("close")], [1000])
        self.assertTrue(run.running())
        # The stream ended with one warning; nothing else came from the USB libraries.
        self.assertEqual(self.log().count("USB stream ended:"), 1, self.log()[-3000:])
        self.assertEqual(run.stderr()[errors:], b"")

        # Plugged in again, the receiver is found and heard by a new client.
        self.knob("unplug 0")
        again = self.started(run, SERIAL)
        again.send_text(RECEIVE)
        time.sleep(1.2 * slow_factor())
        amplitude, _ = self.audio_level(again, time.monotonic())
        self.assertAlmostEqual(amplitude, 0.7 * LEVEL, delta=0.004)
        self.assertIsNotNone(run.quit())


if __name__ == "__main__":
    unittest.main()
