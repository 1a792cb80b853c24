"""The real program with test plug-ins: start-up, plug-in loading, log, settings,
service on and off, shutdown and the single-instance question."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from valkorharness import FULL_SET, Valkor, Workspace, WsClient, XDisplay, free_port, slow_factor, wait_until  # noqa: E402

DEVICES = json.dumps([{"serial": "A1"}, {"serial": "B2", "type": 1}])


class HostTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        self.ws.cleanup()

    def run_valkor(self, **kwargs):
        kwargs.setdefault("env", {"VALKOR_TESTDEVICE_DEVICES": DEVICES})
        run = Valkor(self.ws, **kwargs)
        self.runs.append(run)
        return run.start()

    def lines(self, run, prefix):
        return [line for line in run.calls() if line.startswith(prefix)]

    def assertQuits(self, run):
        """The program quits with code 0; when it does not, what it wrote last says why."""
        code = run.quit()
        self.assertEqual(code, 0, run.stderr().decode(errors="replace")[-4000:])


class Service(HostTest):
    def test_gui_plugin_starts_the_service_and_quit_ends_with_code_0(self):
        run = self.run_valkor()
        self.assertTrue(run.wait_listening(), run.stderr())
        self.assertIsNotNone(run.wait_for_call("gui state true %d -> true" % run.port))
        self.assertEqual(self.lines(run, "gui search"), ["gui search 2 A1@127.0.0.1 B2@127.0.0.1"])

        # The listener serves WebSocket clients.
        with WsClient(run.port) as client:
            self.assertEqual(client.headers.get("server"), "SDR Server")

        self.assertQuits(run)
        self.assertFalse(run.is_listening())

    def test_identity_and_compiled_in_images_for_the_plugins(self):
        run = self.run_valkor()
        self.assertTrue(run.wait_listening())
        self.assertIn("gui application Valkor 0.6.6 Norlund", run.calls())
        images = {":/images/logo.png": "371x371", ":/images/images/status_enable.png": "16x16",
                  ":/images/images/status_disable.png": "16x16", ":/images/images/connect.png": "32x32",
                  ":/images/images/disconnect.png": "32x32", ":/images/images/display.png": "32x32",
                  ":/images/images/quit.png": "16x16"}
        for path in images:
            run.command("image " + path)
        self.assertIsNotNone(run.wait_for_call("gui image :/images/images/quit.png"))
        self.assertQuits(run)
        for path, size in images.items():
            self.assertIn("gui image %s %s" % (path, size), run.calls())

    def test_stop_and_restart_from_the_gui(self):
        run = self.run_valkor()
        self.assertTrue(run.wait_listening())
        run.command("stop")
        self.assertIsNotNone(run.wait_for_call("gui state false -> true"))
        self.assertFalse(run.is_listening())
        run.command("restart")
        self.assertTrue(run.wait_listening())
        self.assertQuits(run)

    def test_a_quit_during_a_search_waits_until_the_gui_has_its_answer(self):
        # Asked for at start-up, while show() searches before the main loop runs, and
        # again from a search of the running program.
        for early in (True, False):
            with self.subTest(early=early):
                run = Valkor(self.ws, env={"VALKOR_TESTDEVICE_DEVICES": DEVICES})
                self.runs.append(run)
                if early:
                    run.command("quit")
                run.start()
                if not early:
                    self.assertTrue(run.wait_listening())
                    run.command("search")
                    self.assertIsNotNone(run.wait_for_call("gui command search"))
                    run.command("quit")
                self.assertEqual(run.wait(), 0)
                calls = run.calls()
                answered = max(i for i, line in enumerate(calls) if line.startswith(("gui search", "gui state")))
                self.assertLess(answered, calls.index("gui window destroyed"))

    def test_without_a_gui_plugin_nothing_listens(self):
        run = self.run_valkor(plugins=("device", "dsp", "codec"))
        self.assertIsNotNone(run.wait_for_call("codec initialize"))
        time.sleep(1.0 * slow_factor())
        self.assertTrue(run.running())
        self.assertFalse(run.is_listening())
        self.assertEqual(self.lines(run, "TestDevice searchAll"), [], "nothing starts the devices")


class Loading(HostTest):
    def test_program_folder_before_subfolders_and_only_one_level_down(self):
        run = self.run_valkor(plugins=("device", "foreign", "plain"),
                              subfolders={"sub": ("codec", "gui"), "sub/deeper": ("dsp",), ".hidden": ("device2",)})
        self.assertTrue(run.wait_listening())
        run.command("set probe written before-finalize")
        self.assertQuits(run)

        calls = run.calls()
        constructed = [line.split()[0] for line in calls if line.endswith(" constructed")]
        self.assertEqual(sorted(constructed[:2]), ["TestDevice", "foreign"], "program folder first")
        self.assertEqual(sorted(constructed[2:]), ["codec", "gui"])
        accepted = [tag for tag in constructed if tag != "foreign"]
        initialized = [line.split()[0] for line in calls if line.split()[1:2] == ["initialize"]]
        finalized = [line.split()[0] for line in calls if line.split()[1:2] == ["finalize"]]
        self.assertEqual(initialized, accepted)
        self.assertEqual(finalized, accepted, "finalised in initialisation order")
        self.assertNotIn("dsp", constructed, "two levels down is never searched")
        self.assertNotIn("TestDevice2", constructed, "hidden folders are not searched")
        self.assertNotIn("foreign initialize", calls)
        self.assertNotIn("foreign finalize", calls)

        # Root objects are released only after every plug-in was finalised.
        last_finalize = max(i for i, line in enumerate(calls) if " finalize" in line)
        destroyed = [i for i, line in enumerate(calls) if line in ("gui destroyed", "codec destroyed", "TestDevice destroyed")]
        self.assertEqual(len(destroyed), 3)
        self.assertGreater(min(destroyed), last_finalize)

        # The settings file is on disk before the first plug-in is finalised.
        finalize_lines = [line for line in calls if " finalize settings=" in line]
        self.assertEqual(len(finalize_lines), 2)
        for line in finalize_lines:
            self.assertIn('"probe":{"written":"before-finalize"}', line)

        records = [r for r in self.ws.read_log().split(b"\r\n") if r]
        plain = [r for r in records if b"libtestplain.so" in r]
        self.assertEqual(len(plain), 1)
        self.assertTrue(plain[0].startswith(b"Debug: void PluginLoader::load() "))
        self.assertEqual([r for r in records if b"foreign" in r], [], "a foreign root object is skipped silently")


class Shutdown(HostTest):
    def test_settings_are_written_before_the_devices_stop(self):
        run = self.run_valkor()
        self.assertTrue(run.wait_listening())
        self.assertIsNotNone(run.wait_for_call("gui state true %d -> true" % run.port))
        run.command("set probe written before-devices-stop")
        self.assertIsNotNone(run.wait_for_call("gui command set probe"))
        self.assertQuits(run)

        closes = [line for line in run.calls() if line.startswith("driver:") and " close settings=" in line]
        self.assertEqual(len(closes), 2, "both bound drivers are closed at shutdown")
        for line in closes:
            self.assertIn('"probe":{"written":"before-devices-stop"}', line)


class Logging(HostTest):
    def test_records_are_byte_exact_and_the_file_starts_empty(self):
        os.makedirs(self.ws.config, exist_ok=True)
        with open(self.ws.log_file, "wb") as f:
            f.write(b"left over from an earlier run\r\n")
        run = self.run_valkor()
        self.assertTrue(run.wait_listening())
        for line in ('log warning "plain text"', 'log info "never written"', 'log debug "a debug"',
                     'log critical "a critical"', 'log warning "two\\r\\nWarning: forged ;  ;  ; 0\\r\\nlines"'):
            run.command(line)
        self.assertIsNotNone(run.wait_for_call("gui command log warning \"two"))
        self.assertQuits(run)

        log = self.ws.read_log()
        self.assertNotIn(b"left over", log)
        self.assertNotIn(b"never written", log)
        self.assertIn(b"Warning: plain text ;  ;  ; 0\r\n", log)
        self.assertIn(b"Debug: a debug ;  ;  ; 0\r\n", log)
        self.assertIn(b"Critical: a critical ;  ;  ; 0\r\n", log)
        self.assertIn(b"Warning: two\\r\\nWarning: forged ;  ;  ; 0\\r\\nlines ;  ;  ; 0\r\n", log)
        self.assertTrue(log.endswith(b"\r\n"))
        for record in log[:-2].split(b"\r\n"):
            self.assertRegex(record, rb"^(Debug|Warning|Critical|Fatal): .* ;  ;  ; 0$")
            self.assertNotIn(b"\n", record)

    def test_a_rotated_or_deleted_log_comes_back(self):
        run = self.run_valkor()
        self.assertTrue(run.wait_listening())
        rotated = self.ws.log_file + ".1"
        for step in ("renamed", "deleted"):
            with self.subTest(step=step):
                if step == "renamed":
                    os.rename(self.ws.log_file, rotated)
                else:
                    os.remove(self.ws.log_file)
                marker = ("after the log was %s" % step).encode()
                sent = [0]

                def back():
                    # The path is looked at once a second: log until a record lands there.
                    sent[0] += 1
                    run.command('log warning "after the log was %s %d"' % (step, sent[0]))
                    time.sleep(0.2)
                    return marker in (self.ws.read_log() or b"")
                self.assertTrue(wait_until(back, 10 * slow_factor(), step=0.05), "%s log never came back" % step)
        with open(rotated, "rb") as f:
            kept = f.read()
        self.assertIn(b"Debug: ", kept, "the rotated file keeps the records written before")
        self.assertQuits(run)
        log = self.ws.read_log()
        self.assertIn(b"Warning: after the log was deleted ", log)
        self.assertTrue(log.endswith(b"\r\n"))

    def test_a_fatal_message_is_written_and_ends_the_program_with_code_1(self):
        run = self.run_valkor()
        self.assertTrue(run.wait_listening())
        run.command('log fatal "cannot go on"')
        self.assertEqual(run.wait(), 1)
        self.assertTrue(self.ws.read_log().endswith(b"Fatal: cannot go on ;  ;  ; 0\r\n"))

    def test_switches_choose_where_messages_go(self):
        # (arguments, in the log file, on the error output)
        cases = [(["--no-log"], False, False), (["--logging", "--no-log"], True, False),
                 (["--no-log", "--logging"], True, False), ([], False, True)]
        for args, in_file, on_stderr in cases:
            with self.subTest(args=args):
                if os.path.exists(self.ws.log_file):
                    os.remove(self.ws.log_file)
                run = self.run_valkor(args=args)
                self.assertTrue(run.wait_listening())
                run.command('log warning "visible %s"' % run.name)
                self.assertIsNotNone(run.wait_for_call("gui command log"))
                self.assertQuits(run)
                marker = ("visible %s" % run.name).encode()
                self.assertEqual(marker in (self.ws.read_log() or b""), in_file)
                self.assertEqual(marker in run.stderr(), on_stderr)
                if args == ["--no-log"]:
                    self.assertIsNone(self.ws.read_log())
                    self.assertEqual(run.stderr().count(b"\n"), 1, run.stderr())
                    self.assertIn(b"Log disabled", run.stderr())


class SettingsFile(HostTest):
    def test_names_survive_a_restart(self):
        first = self.run_valkor()
        self.assertTrue(first.wait_listening())
        self.assertIn("gui names {}", first.calls())
        first.command("rename A1 Roof antenna")
        self.assertIsNotNone(first.wait_for_call("gui command rename"))
        self.assertEqual(first.quit(), 0)
        self.assertEqual(self.ws.settings(), {"gui_devices": {"A1": "Roof antenna"}})

        second = self.run_valkor()
        self.assertIsNotNone(second.wait_for_call("gui names"))
        self.assertIn('gui names {"A1":"Roof antenna"}', second.calls())
        self.assertEqual(second.quit(), 0, "\n".join(second.calls()) + str(self.ws.read_log()))

    def test_an_unparsable_file_is_kept(self):
        os.makedirs(os.path.dirname(self.ws.settings_file))
        with open(self.ws.settings_file, "wb") as f:
            f.write(b'{"gui_devices": {"A1": "Roof"')
        run = self.run_valkor()
        self.assertTrue(run.wait_listening())
        self.assertQuits(run)
        with open(self.ws.settings_file + ".bad", "rb") as f:
            self.assertEqual(f.read(), b'{"gui_devices": {"A1": "Roof"')
        self.assertEqual(self.ws.settings(), {})
        self.assertIn(b"Settings file could not be parsed", self.ws.read_log())


class Search(HostTest):
    def test_two_device_plugins_give_one_record_per_serial_and_address(self):
        env = {"VALKOR_TESTDEVICE_DEVICES": json.dumps([{"serial": "S1", "address": "10.1.1.1"}, {"serial": "S2"}]),
               "VALKOR_TESTDEVICE2_DEVICES": json.dumps([{"serial": "S1", "address": "10.1.1.1"},
                                                         {"serial": "S1", "address": "10.1.1.2"}]),
               "VALKOR_TESTDEVICE2_DELAY_MS": "150"}
        run = self.run_valkor(env=env, plugins=("gui", "device", "dsp"), subfolders={"more": ("device2",)})
        self.assertTrue(run.wait_listening())
        self.assertEqual(self.lines(run, "gui search")[0], "gui search 3 S1@10.1.1.1 S2@127.0.0.1 S1@10.1.1.2")
        self.assertQuits(run)

    def test_a_family_answering_after_the_wait_is_missed(self):
        env = {"VALKOR_TESTDEVICE_DEVICES": json.dumps([{"serial": "S1"}]),
               "VALKOR_TESTDEVICE2_DEVICES": json.dumps([{"serial": "LATE"}]),
               "VALKOR_TESTDEVICE2_DELAY_MS": "600"}
        run = self.run_valkor(env=env, plugins=("gui", "device", "dsp"), subfolders={"more": ("device2",)})
        self.assertTrue(run.wait_listening())
        self.assertEqual(self.lines(run, "gui search")[0], "gui search 1 S1@127.0.0.1")
        self.assertQuits(run)


class SecondInstance(HostTest):
    """The question box appears on a real X display and is answered from the keyboard."""

    def setUp(self):
        super().setUp()
        self.x = XDisplay()

    def tearDown(self):
        super().tearDown()
        self.x.close()

    def answer_until(self, run, key, done, timeout=15.0):
        """Presses key until done() holds (the box may take a moment to appear)."""
        def pressed():
            if done():
                return True
            self.x.key(key)
            time.sleep(0.3)
            return done()
        return wait_until(pressed, timeout * slow_factor(), step=0.05)

    def first_logged(self, run, text):
        run.command('log warning "%s"' % text)
        self.assertTrue(wait_until(lambda: text.encode() in (self.ws.read_log() or b""), 10 * slow_factor()))

    def test_no_ends_the_second_start_and_leaves_the_first_serving(self):
        first = self.run_valkor()
        self.assertTrue(first.wait_listening())
        self.first_logged(first, "the first instance's record")
        second = self.run_valkor(display=self.x.name, port=free_port())
        self.assertTrue(self.answer_until(second, "Return", lambda: not second.running()), "default button is No")
        self.assertEqual(second.wait(), 0)
        self.assertEqual(second.calls(), [], "no plug-in was loaded")
        self.assertTrue(first.is_listening())
        self.assertIn(b"Warning: the first instance's record ;  ;  ; 0\r\n", self.ws.read_log(),
                      "the second start left the running instance's log alone")

        third = self.run_valkor(display=self.x.name, port=free_port())
        self.assertTrue(self.answer_until(third, "Escape", lambda: not third.running()))
        self.assertEqual(third.wait(), 0)
        self.assertTrue(first.is_listening())
        self.assertEqual(first.quit(), 0)

    def test_yes_runs_both(self):
        first = self.run_valkor()
        self.assertTrue(first.wait_listening())
        self.first_logged(first, "the first instance's record")
        second = self.run_valkor(display=self.x.name, port=free_port())
        self.assertTrue(self.answer_until(second, "y", lambda: "gui initialize" in second.calls()))
        self.assertTrue(second.wait_listening())
        self.assertTrue(first.is_listening())
        self.assertIn(b"the first instance's record", self.ws.read_log())
        self.assertEqual(second.quit(), 0)
        self.assertEqual(first.quit(), 0)

    def test_a_lock_left_by_a_killed_instance_does_not_ask(self):
        first = self.run_valkor()
        self.assertTrue(first.wait_listening())
        self.first_logged(first, "the killed instance's record")
        first.kill()
        second = self.run_valkor(display=self.x.name)
        self.assertTrue(second.wait_listening(), "started without a question")
        self.assertNotIn(b"the killed instance's record", self.ws.read_log(), "the sole instance starts the log afresh")
        self.assertEqual(second.quit(), 0)


if __name__ == "__main__":
    unittest.main()
