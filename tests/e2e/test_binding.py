"""Device registry and device binding with the real program: attach and detach on the
test driver and engine, one driver parameter object per setting, transmit arbitration
and telemetry, the device list, and stop/start cycles that leave nothing behind."""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from valkorharness import ServerTest, open_descriptors, slow_factor, wait_until  # noqa: E402


def engine_of(run, serial):
    """The tag of the engine bound to a device: the one its driver was handed."""
    lines = run.calls()
    for i, line in enumerate(lines):
        if line == "driver:%s setDsp" % serial:
            for previous in reversed(lines[:i]):
                m = re.match(r"(sondrel:\d+) setSpectrumSize 16384", previous)
                if m:
                    return m.group(1)
    return None


class Attach(ServerTest, unittest.TestCase):
    def test_attach_order_one_client_per_device_and_clean_reattach(self):
        run = self.run_valkor()
        engine = engine_of(run, "A1")
        self.assertIsNotNone(engine)
        mark = len(run.calls())
        first = self.started(run, "A1")
        attach = [re.sub(r" (rx_blocks|rx_samples)=.*", "", line) for line in run.calls()[mark:]
                  if line.startswith("driver:A1 ") or line.startswith(engine + " ")]
        self.assertEqual(attach[:9], [
            "driver:A1 stop",
            engine + " close",
            engine + " setReceivers 1",
            engine + " setTransmitters 1",
            engine + " setSpectrumSize 16384",
            "driver:A1 start 0 1",
            engine + " setSrcSampleRate -1 48000.0",
            engine + " open",
            engine + " addChannel 0",
        ])

        # A second client is refused; the first keeps streaming.
        second = self.connect(run)
        second.send_text("start:A1,0;")
        time.sleep(0.5)
        self.assertEqual(second.texts(), [])
        self.assertIn("Error add channel!", self.log())
        count = len(first.frames(2))
        self.assertTrue(first.wait(lambda c: len(c.frames(2)) > count + 50, 5))

        # Stop and start again: every later command acts once.
        first.send_text("stop;")
        self.assertIsNotNone(run.wait_for_call(engine + " removeChannel"))
        first.send_text("start:A1,1;")
        self.assertTrue(first.wait_text("state;", count=2))
        self.assertEqual(first.wait_text("current_sample_rate_available", count=2)[1],
                         "current_sample_rate_available:48000.0,96000.0;")
        mark = len(run.calls())
        first.send_text("lpf:1;pll:0;")
        self.assertIsNotNone(run.wait_for_call('driver:A1 setParam {"TestDevice":{"pll":false}}'))
        time.sleep(0.2)
        params = [line for line in run.calls()[mark:] if line.startswith("driver:A1 setParam")]
        self.assertEqual(params, ['driver:A1 setParam {"TestDevice":{"lpf":true}}',
                                  'driver:A1 setParam {"TestDevice":{"pll":false}}'])

    def test_a_sample_rate_change_restarts_the_stream_and_reaches_the_channel(self):
        run = self.run_valkor()
        client = self.started(run, "A1")
        mark = len(run.calls())
        client.send_text("sample_rate:1;")
        self.assertIsNotNone(run.wait_for_call("driver:A1 start 1 1"))
        # The channel learns the rate once the driver's start has returned.
        self.assertTrue(wait_until(lambda: any(re.match(r"channel:\d+ setSrcSampleRate 96000.0", line)
                                               for line in run.calls()[mark:]), 5 * slow_factor()),
                        run.calls()[mark:])
        # Every index outside the device's list restarts the driver at 0, a negative one too.
        for index in ("7", "-1"):
            mark = len(run.calls())
            client.send_text("sample_rate:1;")
            self.assertTrue(wait_until(lambda: "driver:A1 start 1 1" in run.calls()[mark:], 5 * slow_factor()))
            mark = len(run.calls())
            client.send_text("sample_rate:%s;" % index)
            self.assertTrue(wait_until(lambda: "driver:A1 start 0 1" in run.calls()[mark:], 5 * slow_factor()),
                            "sample_rate:%s: %s" % (index, run.calls()[mark:]))


class Settings(ServerTest, unittest.TestCase):
    def test_each_setting_command_is_one_parameter_object(self):
        run = self.run_valkor()
        client = self.started(run, "A1")
        cases = [
            ("osc:7100000;", {"osc": {"0": 7100000}}),
            ("osc:14074000.5;", {"osc": {"0": 14074000.5}}),
            ("preamp:2.9;", {"preamp": 2}),
            ("preamp:-1.5;", {"preamp": -1}),
            ("lpf:1;", {"lpf": True}),
            ("pll:0;", {"pll": False}),
            ("pa_key:1;", {"pa_key": True}),
            ("front_end:3;", {"front_end": 3}),
            ("ext_ctrl:3,255;", {"extCtrl_rx": 3, "extCtrl_tx": 255}),
        ]
        for command, inner in cases:
            with self.subTest(command):
                mark = len(run.calls())
                client.send_text(command + "codecs;")
                self.assertTrue(client.wait(lambda c: len([t for t in c.texts() if t == "codec:Opus,losy;"])
                                            > cases.index((command, inner)), 5))
                time.sleep(0.05)
                params = [line[len("driver:A1 setParam "):] for line in run.calls()[mark:]
                          if line.startswith("driver:A1 setParam ")]
                self.assertEqual([json.loads(p) for p in params], [{"TestDevice": inner}])
                self.assertEqual(len(params), 1)

        mark = len(run.calls())
        client.send_text("nb:1;tx_drive:0.5;cw_param:1,0,10,1,0,99,-5,30,95;")
        self.assertIsNotNone(run.wait_for_call("driver:A1 setCwParam"))
        later = run.calls()[mark:]
        self.assertIn("driver:A1 setDrive 0 0.5", later)
        self.assertIn("driver:A1 setCwParam true false true false 10 60 1500 20 90", later)
        self.assertTrue(any(re.match(r"sondrel:\d+ setNoiseBlancer true 0", line) for line in later))
        self.assertTrue(any(re.match(r"sondrel:\d+ setCwPitch 1500.0", line) for line in later))


class Transmit(ServerTest, unittest.TestCase):
    def test_arbitration_telemetry_and_switching_off_when_the_client_goes(self):
        run = self.run_valkor()
        client = self.started(run, "B2")
        self.assertIn("current_transceiver:1;", client.texts())
        steps = [
            ("tx:1,7100000;", "driver:B2 setTx 0 true 7100000.0", None),
            ("tx:1,7100000;", None, "tx_error;"),
            ("tx_tone:1,7100000;", None, "tx_error;"),
            ("tx_tone:0;", "driver:B2 setTx 0 false 0.0", None),
            ("tx:0;", None, "tx_error;"),
            ("tx_tone:1,7050000;", "driver:B2 setTxTone 0 true 7050000.0", None),
            ("tx:0;", "driver:B2 setTxTone 0 false 0.0", None),
        ]
        for command, call, answer in steps:
            with self.subTest(command):
                mark = len(run.calls())
                errors = client.texts().count("tx_error;")
                client.send_text(command)

                # Each step has exactly one effect, made by the binding in the main thread:
                # once it is there, the step's handler has run to its end.
                def tx_calls():
                    return [line for line in run.calls()[mark:] if line.startswith("driver:B2 setTx")]
                if call:
                    self.assertTrue(wait_until(lambda: tx_calls(), 5 * slow_factor()), command)
                else:
                    self.assertTrue(client.wait(lambda c: c.texts().count("tx_error;") > errors,
                                                5 * slow_factor()), command)
                self.assertEqual(tx_calls(), [call] if call else [])
                self.assertEqual(client.texts().count("tx_error;") - errors, 1 if answer else 0)

        client.send_text("tx:1,7100000;")
        self.assertTrue(wait_until(lambda: len(self.calls(run, "driver:B2 setTx 0 true 7100000.0")) == 2,
                                   5 * slow_factor()))
        for prefix, form in (("tx_power:", r"^tx_power:\d+\.\d\d;$"), ("tx_swr:", r"^tx_swr:1\.5;$"),
                             ("sdr_temp:", r"^sdr_temp:41\.5;$"), ("sdr_supply_voltage:", r"^sdr_supply_voltage:13\.8;$")):
            texts = client.wait_text(prefix, 5)
            self.assertTrue(texts, prefix)
            self.assertRegex(texts[0], form)

        # The client vanishes while transmitting: the transmitter goes off.
        client.shutdown()
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 false 7100000.0"))
        again = self.started(run, "B2")
        again.send_text("tx:1,7000000;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 true 7000000.0"))
        self.assertNotIn("tx_error;", again.texts())


class Registry(ServerTest, unittest.TestCase):
    DEVICES = [{"serial": "A1", "rates": [48000, 96000], "preamps": [-10, 0, 10], "port": 50001},
               {"serial": "B2", "type": 1, "rates": [], "preamps": [], "address": "127.0.0.2", "port": 50002}]

    def test_device_list_texts_and_a_device_in_use(self):
        run = self.run_valkor()
        time.sleep(0.15)
        viewer = self.connect(run)
        viewer.send_text("devices;")
        self.assertEqual(viewer.wait(lambda c: c.texts(), 5), [
            "device:TestDevice,A1,127.0.0.1,50001;transceiver:0;sample_rate_available:48000.0,96000.0;"
            "preamps_available:-10,0,10;device_end;"
            "device:TestDevice,B2,127.0.0.2,50002;transceiver:1;sample_rate_available;preamps_available;device_end;"])
        self.started(run, "A1")
        time.sleep(0.15)
        late = self.connect(run)
        late.send_text("devices;")
        self.assertEqual(late.wait(lambda c: c.texts(), 5), [
            "device:TestDevice,B2,127.0.0.2,50002;transceiver:1;sample_rate_available;preamps_available;device_end;"])

    def test_stop_start_cycles_and_drop_outs_leave_nothing_behind(self):
        run = self.run_valkor()
        pid = run.process.pid
        self.started(run, "A1")
        self.started(run, "B2").send_text("tx:1,7100000;")
        self.assertIsNotNone(run.wait_for_call("driver:B2 setTx 0 true"))
        for client in self.clients:
            client.shutdown()
        time.sleep(0.3)
        baseline = open_descriptors(pid)
        for cycle in range(4):
            run.command("restart")
            self.assertTrue(wait_until(lambda: len(self.calls(run, "gui state true")) == cycle + 2, 10 * slow_factor()))
            self.assertEqual(len(self.calls(run, "gui state false -> true")), cycle + 1)
            self.assertTrue(run.wait_listening())
            client = self.started(run, "A1")
            client.shutdown()
        self.assertTrue(wait_until(lambda: open_descriptors(pid) <= baseline, 5 * slow_factor()),
                        "descriptors %d, at the start %d" % (open_descriptors(pid), baseline))
        lines = run.calls()
        engines = len([line for line in lines if re.match(r"dsp create \d+$", line)])
        drivers = len([line for line in lines if re.match(r"driver:\w+ created$", line)])
        self.assertEqual((drivers, engines), (2 * 5, 2 * 5), "two devices, five starts")
        # Everything made before the last start is gone; only the two live bindings remain.
        self.assertEqual(len([line for line in lines if re.match(r"driver:\w+ destroyed$", line)]), drivers - 2)
        self.assertEqual(len([line for line in lines if re.match(r"sondrel:\d+ destroyed$", line)]), engines - 2)
        self.assertIn("driver:B2 setTx 0 false 7100000.0", lines, "transmitter off when its client vanished")
        self.assertEqual(run.quit(), 0)
        lines = run.calls()
        self.assertEqual(len([line for line in lines if re.match(r"driver:\w+ destroyed$", line)]), drivers)
        self.assertEqual(len([line for line in lines if re.match(r"sondrel:\d+ destroyed$", line)]), engines)


if __name__ == "__main__":
    unittest.main()
