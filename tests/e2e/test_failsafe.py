"""Fail-safe paths with the real program: a device that stops as its client leaves,
transmit audio of a client that has let its device go, shutdown by signal with the
transmitter keyed, a driver whose start waits seconds while everything else goes on,
transmit requests and audio taken in the order they came, transmit request floods,
keying around a client that falls silent, and a transmitting client behind a slow link."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
from valkorharness import (Flooder, OpusEncoder, ServerTest, TextProber, WsClient, answer_delays,  # noqa: E402
                           lateness_figures, make_frame, network_namespace, ping_lateness, rss_bytes, slow_factor,
                           wait_until)
from valkorsim.testlan import HOST_ADDRESS, TestLan  # noqa: E402

OPUS_SET = ("gui", "device", "dsp", "libopusplugin.so")


def transmit_frame():
    encoder = OpusEncoder(2)
    t = numpy.arange(480) / 48000.0
    tone = numpy.stack([0.3 * numpy.sin(2 * numpy.pi * 440 * t)] * 2, axis=1)
    return make_frame(payload=encoder.encode(tone))


def first_after(lines, start, pattern):
    """Index and match of the first line after index start that matches pattern."""
    for i in range(start + 1, len(lines)):
        m = re.match(pattern, lines[i])
        if m:
            return i, m
    return -1, None


class Stops(ServerTest, unittest.TestCase):
    def test_a_device_that_stops_as_its_client_leaves_takes_nothing_else_down(self):
        # The engine holds the channel for a while as the binding lets the client go;
        # meanwhile the client leaves and its worker deletes it.
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_STOP_AFTER_MS": "800", "VALKOR_TESTDSP_REMOVE_DELAY_MS": "400"})
        client = self.started(run, "A1")

        def removing():
            lines = run.calls()
            stopped = lines.index("driver:A1 stopped by itself") if "driver:A1 stopped by itself" in lines else -1
            return stopped >= 0 and first_after(lines, stopped, r"sondrel:\d+ removeChannel$")[0] >= 0
        self.assertTrue(wait_until(removing, 10 * slow_factor()))
        client.shutdown()
        self.assertIsNotNone(run.wait_for_call("driver:A1 destroyed"))
        time.sleep(0.5)
        self.assertTrue(run.running(), run.stderr()[-3000:])
        other = self.started(run, "B2")
        self.assertTrue(other.wait(lambda c: len(c.frames(2)) > 20, 5), "the other device still streams")
        self.assertEqual(run.quit(), 0)
        self.assertNotIn(b"AddressSanitizer", run.stderr())

    def test_a_client_that_let_its_device_go_no_longer_feeds_its_transmitter(self):
        run = self.run_valkor(plugins=OPUS_SET)
        first = self.started(run, "B2")
        opened = [line for line in run.calls() if re.match(r"channel:\d+ open$", line)]
        channel = opened[-1].split()[0]
        frame = transmit_frame()
        first.send_binary(frame)
        self.assertIsNotNone(run.wait_for_call(channel + " writeToDst first count=480"))

        first.send_text("stop;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 stop"))
        time.sleep(0.2)
        second = self.started(run, "B2", fresh_list=False)
        for _ in range(20):
            first.send_binary(frame)
        first.send_text("codecs;")
        self.assertTrue(first.wait_text("codec:"), "every frame of the first client has been taken in")
        first.shutdown()
        destroyed = run.wait_for_call(channel + " destroyed")
        self.assertIsNotNone(destroyed)
        self.assertTrue(destroyed.endswith("tx_written=480"), destroyed)
        self.assertEqual(self.log().count("Transmit audio of a client without a device dropped"), 1,
                         "twenty frames dropped, one warning")
        self.assertTrue(second.wait(lambda c: len(c.frames(2)) > 10, 5))

    def test_a_transmitting_connection_the_server_closes_is_detached_with_its_transmitter_off(self):
        run = self.run_valkor()
        client = self.started(run, "B2")
        client.send_text("tx:1,7100000;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 true 7100000.0"))
        client.send_binary(b"\0" * 70000)  # beyond what a connection may send: the server closes it
        self.assertEqual(client.wait_closed(5), 1009)
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 false 7100000.0"))
        self.assertIsNotNone(run.wait_for_call("driver:B2 stop"))


class HungClient(ServerTest, unittest.TestCase):
    """A client that keys and then freezes: it stops reading and answering pings while
    its TCP connection stays up, so the outgoing budget only drops its stream."""

    SILENCE = "Client answered no ping for"
    # (what keys, the driver call it makes, the call that lets go, what lets go normally)
    CASES = [
        ("tx:1,7100000;", "setTx 0 true 7100000.0", "setTx 0 false 7100000.0", "tx:0,7100000;"),
        ("tx_tone:1,7100000;", "setTxTone 0 true 7100000.0", "setTxTone 0 false 7100000.0", "tx_tone:0,7100000;"),
        ("cw_keyer:rm_cw=0_2_1_1;", "setCwKeyer true", "setCwKeyer false", "cw_keyer:rm_cw=0_2_0_1;"),
        ("cw_keyer:rm_cw=0_0_1_1;", "setCwDashDot true false", "setCwDashDot false false", "cw_keyer:rm_cw=0_0_0_1;"),
    ]

    def pongs(self, client):
        return len([t for t in client.texts() if t.startswith("pong:")])

    def test_a_hung_client_is_unkeyed_within_six_seconds_keeps_its_connection_and_may_key_again(self):
        run = self.run_valkor()
        client = self.started(run, "B2")
        for number, (keying, on, off, unkey) in enumerate(self.CASES, 1):
            with self.subTest(keying=keying):
                on, off = "driver:B2 " + on, "driver:B2 " + off
                mark = len(run.calls())
                client.send_text(keying)
                self.assertTrue(wait_until(lambda: on in run.calls()[mark:], 5 * slow_factor()))

                client.auto_pong = False
                client.pause_reading()
                hung_at = time.monotonic()
                self.assertTrue(wait_until(lambda: off in run.calls()[mark:], 15 * slow_factor()), run.calls()[mark:])
                took = time.monotonic() - hung_at
                print("%s: let go %.2f s after the client hung" % (keying, took))
                # Its last pong came at most a ping period before it hung.
                self.assertGreater(took, 3.5)
                self.assertLess(took, 6.0 + (slow_factor() - 1))
                self.assertEqual(self.log().count(self.SILENCE), number, "one line each time")

                # Still silent, it reads again: the connection is up, and it may not key.
                resumed = time.monotonic()
                client.resume_reading()
                self.assertTrue(client.wait(lambda c: any(t > resumed for t, _, _ in c.messages("ping")), 5))
                self.assertFalse(client.eof or client.messages("close"), "the connection stays open")
                errors = client.texts().count("tx_error;")
                silent = len(run.calls())
                client.send_text(keying)
                if keying.startswith("tx"):
                    self.assertTrue(client.wait(lambda c: c.texts().count("tx_error;") > errors, 5))
                else:
                    time.sleep(0.3)
                self.assertNotIn(on, run.calls()[silent:])

                # Its pongs come back: it keys again, and lets go as usual.
                pongs = self.pongs(client)
                client.auto_pong = True
                self.assertTrue(client.wait(lambda c: self.pongs(c) > pongs, 5))
                back = len(run.calls())
                client.send_text(keying)
                self.assertTrue(wait_until(lambda: on in run.calls()[back:], 5 * slow_factor()))
                client.send_text(unkey)
                self.assertTrue(wait_until(lambda: off in run.calls()[back:], 5 * slow_factor()))
        self.assertEqual(self.log().count(self.SILENCE), len(self.CASES))
        self.assertEqual(run.quit(), 0)


class SilentKeying(ServerTest, unittest.TestCase):
    """A client keys just before it falls silent, while the main thread lags (another
    device's close blocks it): its key is let go after that key-down, and no later
    keying of the silent client can close it again."""

    DEVICE2 = [{"serial": "S3", "rates": [48000]}]
    STOP_AFTER_MS = 1000
    CLOSE_WAIT_MS = 3000
    SILENCE = "Client answered no ping for"

    def test_a_key_closed_just_before_the_client_falls_silent_is_let_go_after_it(self):
        run = self.run_valkor(plugins=("gui", "device", "device2", "dsp", "codec"), env={
            "VALKOR_TESTDEVICE2_DEVICES": json.dumps(self.DEVICE2),
            "VALKOR_TESTDEVICE2_STOP_AFTER_MS": str(self.STOP_AFTER_MS),
            "VALKOR_TESTDEVICE2_CLOSE_WAIT_MS": str(self.CLOSE_WAIT_MS)})
        keyer = self.started(run, "B2")
        staller = self.connect(run)

        # The keyer answers one more ping and then no more: its watch runs out 5 s later.
        pings = len(keyer.messages("ping"))
        self.assertTrue(keyer.wait(lambda c: len(c.messages("ping")) > pings, 5))
        keyer.auto_pong = False
        last_pong = keyer.messages("ping")[-1][0]
        at = lambda seconds: time.sleep(max(0.0, last_pong + seconds - time.monotonic()))  # noqa: E731

        # The other device stops by itself about 4 s after the last pong, and its close
        # holds the main thread for 3 s, across the key-down and the silence.
        at(3.0)
        staller.send_text("start:S3,0;")
        self.assertIsNotNone(run.wait_for_call("driver:S3 start", 2))
        self.assertIsNotNone(run.wait_for_call("driver:S3 close", 5))
        at(4.3)
        mark = len(run.calls())
        keyer.send_text("osc:7100000;cw_keyer:rm_cw=0_2_1_1;")
        self.assertIsNotNone(run.wait_for_call("driver:S3 destroyed", 10), "the close has returned")
        time.sleep(1.0)
        keying = [line for line in run.calls()[mark:] if line.startswith("driver:B2 setCwKeyer")]
        print("keying after the silence:", keying)
        self.assertTrue(not keying or keying[-1] == "driver:B2 setCwKeyer false", keying)
        self.assertEqual(self.log().count(self.SILENCE), 1)

        # Still silent: a key-down is refused, key-ups pass and change nothing.
        mark = len(run.calls())
        keyer.send_text("cw_keyer:rm_cw=0_2_1_1;")
        for _ in range(12):
            keyer.send_text("cw_keyer:rm_cw=50_2_0_0;")
            time.sleep(0.05)
        time.sleep(0.3)
        self.assertEqual([line for line in run.calls()[mark:] if line.startswith("driver:B2 setCw")], [])

        # Pongs come back: it keys again.
        keyer.auto_pong = True
        self.assertTrue(wait_until(lambda: len(keyer.messages("ping")) > 0 and
                                   keyer.messages("ping")[-1][0] > time.monotonic() - 1.5, 5))
        time.sleep(1.2)
        keyer.send_text("cw_keyer:rm_cw=0_2_1_1;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setCwKeyer true", 5))
        keyer.send_text("cw_keyer:rm_cw=0_2_0_1;")
        self.assertTrue(wait_until(lambda: [line for line in run.calls() if line.startswith("driver:B2 setCwKeyer")]
                                   [-1] == "driver:B2 setCwKeyer false", 5 * slow_factor()))
        self.assertEqual(run.quit(), 0)


class SlowTransmitSwitch(ServerTest, unittest.TestCase):
    """A transceiver's setTx waits for its device in a nested event loop of the main
    thread: keying that comes meanwhile reaches the driver after the call returns."""

    def test_keying_during_a_slow_transmit_switch_follows_it(self):
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_TX_WAIT_MS": "1500", "VALKOR_TESTDEVICE_CALL_LOCK": "1"})
        client = self.started(run, "B2")
        mark = len(run.calls())
        client.send_text("tx:1,7100000;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 true", 5))
        client.send_text("cw_keyer:rm_cw=0_2_1_1;cw_keyer:rm_cw=20_0_1_0;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setCwDashDot true false", 10))
        lines = [line for line in run.calls()[mark:] if line.startswith("driver:B2 set")]
        self.assertEqual(lines, ["driver:B2 setTx 0 true 7100000.0", "driver:B2 setTx waited",
                                 "driver:B2 setCwKeyer true", "driver:B2 setCwDashDot true false"])
        client.send_text("cw_keyer:rm_cw=0_2_0_1;tx:0;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 false", 5))
        self.assertEqual(run.quit(), 0)


class Signals(ServerTest, unittest.TestCase):
    def test_a_stop_signal_switches_the_transmitter_off_and_shuts_down_in_order(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number):
                run = self.run_valkor()
                client = self.started(run, "B2")
                client.send_text("tx:1,7100000;")
                self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 true"))
                run.process.send_signal(number)
                self.assertEqual(run.wait(10), 0)
                lines = run.calls()
                off = lines.index("driver:B2 setTx 0 false 7100000.0")
                closed = [i for i, line in enumerate(lines) if line.startswith("driver:B2 close settings=")]
                self.assertTrue(closed and closed[0] > off, lines[-12:])
                self.assertNotIn("settings=missing", lines[closed[0]], "settings written before the devices close")
                self.assertIn("driver:B2 destroyed", lines)

    def test_a_second_signal_during_the_shutdown_ends_the_process_at_once(self):
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_CLOSE_WAIT_MS": "20000"})
        run.process.send_signal(signal.SIGTERM)
        self.assertIsNotNone(run.wait_for_call("driver:A1 close"))
        began = time.monotonic()
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(5), 128 + signal.SIGTERM)
        self.assertLess(time.monotonic() - began, 5 * slow_factor())


class Flood(ServerTest, unittest.TestCase):
    def test_a_settings_flood_costs_one_waiting_value_and_delays_no_other_device(self):
        run = self.run_valkor()
        flooder = self.started(run, "A1")
        other = self.started(run, "B2")
        sent = [0]
        stop = threading.Event()

        def flood():
            n = 0
            while not stop.is_set():
                flooder.send_text("".join("osc:%d;" % (7000000 + n + i) for i in range(200)))
                n += 200
            sent[0] = n
        thread = threading.Thread(target=flood)
        thread.start()
        try:
            time.sleep(1.0)
            delays = []
            for _ in range(5):
                errors = other.texts().count("tx_error;")
                began = time.monotonic()
                other.send_text("tx:0;")  # answered "tx_error;" by the main thread
                self.assertTrue(other.wait(lambda c: c.texts().count("tx_error;") > errors, 10))
                delays.append(time.monotonic() - began)
                time.sleep(0.2)
        finally:
            stop.set()
            thread.join()
        print("another device's command answered during a settings flood within %.1f ms (worst of 5)"
              % (max(delays) * 1000))
        self.assertLess(max(delays), 0.5 * slow_factor(), delays)

        last = 'driver:A1 setParam {"TestDevice":{"osc":{"0":%d}}}' % (7000000 + sent[0] - 1)
        self.assertIsNotNone(run.wait_for_call(last, 10), "the latest value is applied")
        applied = len(self.calls(run, "driver:A1 setParam"))
        self.assertLess(applied, sent[0] / 2, "%d of %d values applied: the others were replaced" % (applied, sent[0]))


class SlowStart(ServerTest, unittest.TestCase):
    WAIT_MS = 5000

    def test_a_driver_start_that_waits_seconds_stalls_nothing_else(self):
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_START_WAIT": "A1",
                                   "VALKOR_TESTDEVICE_START_WAIT_MS": str(self.WAIT_MS)})
        other = self.started(run, "B2")
        slow = self.connect(run)
        slow.send_text("start:A1,0;")
        self.assertIsNotNone(run.wait_for_call("driver:A1 start 0 1"))
        run.command("probe start")
        # Settings during the start wait for it; the main thread must not.
        slow.send_text("osc:7050000;lpf:1;osc:7060000;")
        audio, spectra = len(other.frames(2)), len(other.frames(0))
        time.sleep(2.5)
        self.assertNotIn("driver:A1 start waited", run.calls(), "still starting")
        self.assertGreater(len(other.frames(2)) - audio, 100, "the other device's client keeps its audio")
        self.assertGreater(len(other.frames(0)) - spectra, 20, "and its spectrum")
        self.assertIsNotNone(run.wait_for_call("driver:A1 start waited", 10))
        run.command("probe stop")
        self.assertTrue(slow.wait_text("state;", 5))
        probe = run.wait_for_call("gui probe max_ms=")
        self.assertIsNotNone(probe)
        stall = int(probe.split("=")[1])
        print("longest main-thread stall during a %d ms driver start: %d ms" % (self.WAIT_MS, stall))
        self.assertLess(stall, 1000 * slow_factor())

        self.assertTrue(wait_until(lambda: self.calls(run, 'driver:A1 setParam {"TestDevice":{"osc"'),
                                   5 * slow_factor()))
        lines = run.calls()
        waited = lines.index("driver:A1 start waited")
        params = [line for line in lines[waited:] if line.startswith("driver:A1 setParam")]
        self.assertEqual(params, ['driver:A1 setParam {"TestDevice":{"lpf":true}}',
                                  'driver:A1 setParam {"TestDevice":{"osc":{"0":7060000}}}'],
                         "after the start, the latest value of each")
        self.assertEqual([line for line in lines[:waited] if line.startswith("driver:A1 setParam")], [])

        # Stop while a start waits: it completes at once.
        slow.send_text("stop;")
        self.assertIsNotNone(run.wait_for_call("driver:A1 stop", 5))
        mark = len(run.calls())
        slow.send_text("start:A1,1;")
        self.assertTrue(wait_until(lambda: "driver:A1 start 1 1" in run.calls()[mark:], 5 * slow_factor()))
        slow.send_text("osc:7070000;")
        time.sleep(0.3)
        began = time.monotonic()
        run.command("stop")
        self.assertTrue(wait_until(lambda: "gui state false -> true" in run.calls(), 10 * slow_factor()))
        self.assertLess(time.monotonic() - began, 2.0 * slow_factor())
        self.assertTrue(wait_until(lambda: "driver:A1 close" in " ".join(run.calls()[mark:]), 5 * slow_factor()))
        self.assertEqual(run.quit(), 0)

    def test_keying_during_a_start_waits_for_it_and_stalls_nothing_else(self):
        # The driver holds its call lock across the start, as a transceiver driver does.
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_START_WAIT": "B2",
                                   "VALKOR_TESTDEVICE_START_WAIT_MS": str(self.WAIT_MS),
                                   "VALKOR_TESTDEVICE_CALL_LOCK": "1"})
        other = self.started(run, "A1")
        slow = self.connect(run)
        slow.send_text("start:B2,0;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 start 0 1"))
        run.command("probe start")
        slow.send_text("cw_keyer:rm_cw=0_2_1_1;")
        spectra = len(other.frames(0))
        time.sleep(2.0)
        self.assertNotIn("driver:B2 start waited", run.calls(), "still starting")
        self.assertGreater(len(other.frames(0)) - spectra, 20, "the other device's spectrum goes on")
        self.assertIsNotNone(run.wait_for_call("driver:B2 start waited", 10))
        run.command("probe stop")
        probe = run.wait_for_call("gui probe max_ms=")
        self.assertIsNotNone(probe)
        stall = int(probe.split("=")[1])
        print("longest main-thread stall with keying during a %d ms driver start: %d ms" % (self.WAIT_MS, stall))
        self.assertLess(stall, 1000 * slow_factor())

        # The key closed during the start reaches the driver after it; so does its key-up.
        self.assertIsNotNone(run.wait_for_call("driver:B2 setCwKeyer true", 5))
        lines = run.calls()
        self.assertGreater(lines.index("driver:B2 setCwKeyer true"), lines.index("driver:B2 start waited"))
        slow.send_text("cw_keyer:rm_cw=0_2_0_1;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setCwKeyer false", 5))
        self.assertEqual(run.quit(), 0)



class TransmitFlood(ServerTest, unittest.TestCase):
    """One client floods its device with transmit requests, with the device started and
    during a slow start of it, while another client's requests on another device must
    still be answered at once."""

    START_WAIT_MS = 4000
    FLOOD_S = 3.0
    # A sanitizer build handles requests many times slower: there the flood is paced, or
    # it would take minutes to work through.
    FRAMES_PER_S = None if slow_factor() == 1 else 10
    AFTER_S = 2.0
    # (frame, what the last request asks)
    FRAMES = [("tx:0;" * 13000, False), ("tx:1;tx:0;" * 6500, False)]

    def flood(self, run, other, frame, during_start):
        flooder = Flooder(run.port)
        try:
            mark = len(run.calls())
            flooder.send_text("start:B2,0;")
            self.assertTrue(wait_until(lambda: "driver:B2 start 0 1" in run.calls()[mark:], 15 * slow_factor()))
            if not during_start:
                self.assertTrue(wait_until(lambda: "state;" in flooder.kept, 15 * slow_factor()))
            before = rss_bytes(run.process.pid)
            done = time.monotonic() + self.FLOOD_S + self.AFTER_S
            measured = {}
            measuring = threading.Thread(target=lambda: measured.update(result=answer_delays(run, other, done)))
            measuring.start()
            frames = flooder.flood(frame, self.FLOOD_S, self.FRAMES_PER_S)
            measuring.join()
            delays, sizes = measured["result"]
            sizes.insert(0, before)
            requests = frames * frame.count(";")
            # A server that keeps up answers everything. On a machine so busy that it
            # does not, the flooder's connection is closed once what it sent, or what it
            # left unread, passes the bounds, and says so.
            if not frame.startswith("tx:1"):
                self.assertTrue(wait_until(lambda: flooder.errors >= requests or flooder.eof, 20 * slow_factor()),
                                "%d of %d answered" % (flooder.errors, requests))
            if flooder.eof:
                self.assertRegex(self.log(), "(Frames waiting to be handled|Backlog) over .* connection closed")
            else:
                # The start's answer follows the frames that waited behind it, and the
                # flooder reads it after all their answers.
                self.assertTrue(wait_until(lambda: "state;" in flooder.kept, 30 * slow_factor()))

            if frame.startswith("tx:1") and not flooder.eof:
                # The last request asks for off.
                self.assertTrue(wait_until(lambda: self.transmitter_off(run, mark, switched=True),
                                           10 * slow_factor()), self.transmit_calls(run, mark)[-3:])
            elif not frame.startswith("tx:1"):
                self.assertEqual(self.transmit_calls(run, mark), [])
            growth = (max(sizes) - sizes[0]) / 1e6
            print("%s%s: %d requests%s, the other device answered within %.0f ms (worst), the program grew %.1f MB"
                  % (frame[:10], " during a start" if during_start else "", requests,
                     " (flooder closed)" if flooder.eof else "", max(delays) * 1000, growth))
            self.assertLess(max(delays), 0.3 * slow_factor(), delays)
            # Within what the connection's bounds let in (16 MiB of frames waiting to be
            # handled, 8 MiB of answers unread; the socket takes a quarter of a megabyte
            # at a time from the system). A sanitizer's allocator keeps what is freed for
            # a while: measured in the normal build only.
            if slow_factor() == 1:
                self.assertLess(growth, 32.0)
        finally:
            flooder.shutdown()

        def let_go():
            lines = run.calls()[mark:]
            started = lines.index("driver:B2 start 0 1") if "driver:B2 start 0 1" in lines else len(lines)
            return any(line.startswith("driver:B2 stop ") for line in lines[started:])
        # The device is free once the connection's last frames are handled and it is let go.
        self.assertTrue(wait_until(let_go, 30 * slow_factor()),
                        "closed %s\ncalls: %s\nlog: %s" % (flooder.eof, run.calls()[-12:], self.log()[-1500:]))
        # A flooder closed by a bound may have had any number of its requests applied,
        # none at all during a start; whatever reached the driver, the transmitter ends off.
        self.assertTrue(self.transmitter_off(run, mark), self.transmit_calls(run, mark)[-3:])

    @staticmethod
    def transmit_calls(run, mark):
        return [line for line in run.calls()[mark:] if line.startswith("driver:B2 setTx ")]

    def transmitter_off(self, run, mark, switched=False):
        """No transmit call since mark (unless switched), or the last one switched off."""
        calls = self.transmit_calls(run, mark)
        return (not calls and not switched) or (calls and calls[-1].startswith("driver:B2 setTx 0 false"))

    def run_floods(self, during_start):
        env = {"VALKOR_TESTDEVICE_START_WAIT": "B2", "VALKOR_TESTDEVICE_START_WAIT_MS": str(self.START_WAIT_MS)} \
            if during_start else {}
        run = self.run_valkor(env=env)
        other = self.started(run, "A1")
        for frame, _ in self.FRAMES:
            with self.subTest(frame=frame[:10]):
                self.flood(run, other, frame, during_start)
                time.sleep(0.3)
        self.assertEqual(run.quit(), 0)

    def test_a_transmit_flood_delays_no_other_device(self):
        self.run_floods(during_start=False)

    def test_a_transmit_flood_during_a_start_delays_no_other_device(self):
        self.run_floods(during_start=True)


class Requests(ServerTest, unittest.TestCase):
    # A frame of transmit requests sent to a switched-off transmitter: the transmit calls
    # that reach the driver, the "tx_error;" answers, and whether it is left on.
    TABLE = [
        ("tx:1;tx_tone:1;", ["setTx 0 true 0.0"], 1, True),
        ("tx:1,7100000;tx:1,14200000;", ["setTx 0 true 7100000.0"], 1, True),
        ("tx:1;tx:0;", ["setTx 0 true 0.0", "setTx 0 false 0.0"], 0, False),
    ]
    WAIT_MS = 3000

    def check(self, run, client, frame, calls, errors, left_on):
        """Sends frame, then "tx:0;" to switch off (refused when already off) and a last
        "tx:0;", always refused (a repeat of the one before is answered at once, before
        the requests ahead of it are applied)."""
        mark = len(run.calls())
        before = client.texts().count("tx_error;")
        client.send_text(frame)
        client.send_text("tx:0;")
        client.send_text("tx:0;")
        want_calls = calls + (["setTx 0 false 0.0"] if left_on else [])
        want_errors = errors + (0 if left_on else 1) + 1

        def transmit_calls():
            return [line[len("driver:B2 "):] for line in run.calls()[mark:] if line.startswith("driver:B2 setTx")]
        self.assertTrue(client.wait(lambda c: c.texts().count("tx_error;") - before >= want_errors,
                                    10 * slow_factor()), frame)
        wait_until(lambda: len(transmit_calls()) >= len(want_calls), 10 * slow_factor())
        time.sleep(0.2)
        self.assertEqual(transmit_calls(), want_calls, frame)
        self.assertEqual(client.texts().count("tx_error;") - before, want_errors, frame)
        return run.calls()[mark:]

    def test_each_request_is_answered_for_what_the_driver_did(self):
        run = self.run_valkor()
        client = self.started(run, "B2")
        for frame, calls, errors, left_on in self.TABLE:
            with self.subTest(frame):
                self.check(run, client, frame, calls, errors, left_on)

    def test_requests_during_a_slow_start_are_answered_for_what_the_driver_did(self):
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_START_WAIT": "B2",
                                   "VALKOR_TESTDEVICE_START_WAIT_MS": str(self.WAIT_MS)})
        client = self.connect(run)
        for frame, calls, errors, left_on in self.TABLE:
            with self.subTest(frame):
                mark = len(run.calls())
                client.send_text("start:B2,0;")
                self.assertTrue(wait_until(lambda: "driver:B2 start 0 1" in run.calls()[mark:], 10 * slow_factor()))
                lines = self.check(run, client, frame, calls, errors, left_on)
                # The requests came in while the driver was starting and were applied after it.
                waited = lines.index("driver:B2 start waited")
                cleared = [i for i, line in enumerate(lines) if re.match(r"channel:\d+ clearTx$", line)]
                self.assertTrue(cleared and cleared[0] < waited, lines)
                first_tx = min(i for i, line in enumerate(lines) if line.startswith("driver:B2 setTx"))
                self.assertGreater(first_tx, waited)
                client.send_text("stop;")
                self.assertTrue(wait_until(lambda: any(line.startswith("driver:B2 stop ")
                                                       for line in run.calls()[mark + len(lines):]),
                                           10 * slow_factor()))
        self.assertEqual(run.quit(), 0)

    def test_transmit_audio_right_behind_tx_on_in_one_read_is_kept(self):
        run = self.run_valkor(plugins=OPUS_SET)
        client = self.started(run, "B2")
        client.send_raw(WsClient.encode_frame(0x1, "tx:1;") + WsClient.encode_frame(0x2, transmit_frame()))
        self.assertTrue(wait_until(lambda: any(re.match(r"channel:\d+ writeToDst first", line)
                                               for line in run.calls()), 10 * slow_factor()))
        lines = run.calls()
        cleared = [i for i, line in enumerate(lines) if re.match(r"channel:\d+ clearTx$", line)]
        wrote = [i for i, line in enumerate(lines) if re.match(r"channel:\d+ writeToDst first", line)]
        self.assertTrue(cleared, lines[-10:])
        self.assertLess(cleared[0], wrote[0], "the buffer is emptied before the audio behind tx:1 is written")


class SlowLink(ServerTest, unittest.TestCase):
    """A transmitting client on the far side of a slow link: the private test LAN, with
    the server's side sending at 0.4 Mbit/s. It answers every ping as it arrives and
    asks "codecs;" every second: how late that answer and each ping come (the server
    pings every second) is how long what the server says waits behind the stream."""

    SECONDS = 60
    SILENCE = "Client answered no ping for"

    def setUp(self):
        reason = TestLan.skip_reason() or (None if shutil.which("tc") else "the slow link needs tc (iproute2)")
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.lan = TestLan().up()
        self.addCleanup(self.lan.down)
        shaped = subprocess.run(["tc", "qdisc", "add", "dev", self.lan.host_if, "root", "tbf", "rate", "400kbit",
                                 "burst", "8kb", "latency", "100ms"], capture_output=True, text=True)
        if shaped.returncode != 0:
            self.skipTest("no token bucket filter in this kernel: " + shaped.stderr.strip())

    def test_a_client_behind_a_slow_link_that_answers_pings_stays_keyed(self):
        run = self.run_valkor()
        with network_namespace(self.lan.radio.pid):
            client = self.connect(run, host=HOST_ADDRESS)
        # A ping over the idle link is where the pings' lateness counts from.
        self.assertTrue(client.wait(lambda c: c.messages("ping"), 5), "no ping")
        client.send_text("start:B2,0;")
        self.assertTrue(client.wait_text("state;", timeout=15.0), client.texts())
        # Far more stream than the link carries: the largest spectrum and 16-bit audio.
        client.send_text("spectr:16384;fps:60;")
        prober = TextProber(client).start()
        time.sleep(1.0)
        client.send_text("tx:1,7100000;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 true 7100000.0"))
        keyed = time.monotonic()
        off = "driver:B2 setTx 0 false"
        rss_start = None
        while time.monotonic() - keyed < self.SECONDS:
            time.sleep(1.0)
            if rss_start is None and time.monotonic() - keyed > 10:
                rss_start = rss_bytes(run.process.pid) // 1024
            let_go = [line for line in run.calls() if line.startswith(off)]
            if let_go:
                break
        ended = time.monotonic()
        rss_end = rss_bytes(run.process.pid) // 1024
        prober.stop()
        # What was sent by the end comes within the bound too.
        time.sleep(2.0 * slow_factor())
        until = time.monotonic()
        answers = [d for _, d in prober.lateness(until)]
        pings = [d for _, d in ping_lateness(client, until)]
        frames = [t for t, _, _ in client.messages("binary") if ended - 10 < t <= ended]
        print("behind 0.4 Mbit/s: keyed %.1f s%s; answers late (worst/median) %s, pings late (worst/median) %s; "
              "%d stream frames in the last 10 s; RSS %s kB -> %d kB"
              % (ended - keyed, ", then let go" if let_go else "", lateness_figures(answers),
                 lateness_figures(pings), len(frames), rss_start, rss_end))
        self.assertFalse(let_go, "let go %.1f s after keying" % (ended - keyed))
        self.assertNotIn(self.SILENCE, self.log())
        self.assertFalse(client.eof, "the connection stays up")
        self.assertGreater(len(answers), self.SECONDS - 5, "requests went out")
        self.assertLess(max(answers), 2.0 * slow_factor(), "answers wait behind little of the stream")
        self.assertGreater(len(pings), self.SECONDS - 5, "pings keep coming")
        self.assertLess(max(pings), 2.0 * slow_factor(), "pings wait behind little of the stream")
        self.assertGreater(len(frames), 50, "the stream is thinned, not stopped")
        # A sanitizer's allocator holds freed memory back: measured in the normal build only.
        if slow_factor() == 1:
            self.assertLess(rss_end - rss_start, 16 * 1024, "memory stays flat")
        client.send_text("tx:0,7100000;")
        self.assertIsNotNone(run.wait_for_call(off))


if __name__ == "__main__":
    unittest.main()
