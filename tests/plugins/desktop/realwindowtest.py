"""Real-window test: the Valkor program with the Desktop plug-in and the test device
plug-in, on an X display of its own, in a private network namespace (run through
tests/e2e/isolated.sh).

The window must come up at its size with one card per device while the service
listens on the port the window shows (5050 unless changed); a name typed into a card
with the mouse and keyboard must reach the settings file; a stop signal while the About
box is open must still shut down in order, at once. The screenshot is kept for
inspection.
"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
import valkorharness as harness  # noqa: E402
from valkorharness import WsClient  # noqa: E402

PORT = 5050  # the window's port box before anyone changes it
WINDOW_SIZE = (595, 500)
DEVICES = [
    {"model": "TestDevice", "serial": "RW-0001", "address": "127.0.0.2", "port": 50001},
    {"model": "TestDevice", "serial": "RW-0002", "address": "127.0.0.3", "port": 50002},
]


class Pointer:
    """Mouse clicks through the XTEST extension on the given display."""

    def __init__(self, display_name):
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._xtst = ctypes.CDLL("libXtst.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XFlush.argtypes = [ctypes.c_void_p]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                    ctypes.c_ulong]
        self._xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._dpy = self._x11.XOpenDisplay(display_name.encode())
        if not self._dpy:
            raise RuntimeError("cannot open X display " + display_name)

    def click(self, x, y):
        self._xtst.XTestFakeMotionEvent(self._dpy, -1, x, y, 0)
        self._xtst.XTestFakeButtonEvent(self._dpy, 1, 1, 0)
        self._xtst.XTestFakeButtonEvent(self._dpy, 1, 0, 0)
        self._x11.XFlush(self._dpy)

    def close(self):
        if self._dpy:
            self._x11.XCloseDisplay(self._dpy)
            self._dpy = None


class RealWindow(unittest.TestCase):
    def setUp(self):
        # A display of its own: windows of tests running beside it must not overlap.
        os.environ.pop("DISPLAY", None)
        self.ws = harness.Workspace()
        self.display = harness.XDisplay()
        self.pointer = Pointer(self.display.name)
        self.shot = os.environ["VALKOR_DESKTOPSHOT"]
        self.shot_path = os.path.join(os.environ.get("VALKOR_SHOT_DIR", self.ws.root), "desktop_realwindow.png")

    def tearDown(self):
        self.pointer.close()
        self.display.close()
        self.ws.cleanup()

    def screenshot(self):
        env = dict(os.environ, DISPLAY=self.display.name, QT_QPA_PLATFORM="xcb")
        out = subprocess.run([self.shot, self.shot_path], env=env, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            return None
        return json.loads(out.stdout.strip().splitlines()[-1])

    def wait_for_window(self, cards):
        def shown():
            info = self.screenshot()
            return info if info and info["cards"] == cards and len(info["editBoxes"]) >= 2 * cards else None
        return harness.wait_until(shown, 30 * harness.slow_factor(), step=0.3) or self.screenshot()

    def report(self, valkor):
        return "log: %r\nstderr: %r" % (self.ws.read_log(), valkor.stderr()[-3000:])

    def test_window_cards_port_and_naming(self):
        env = {"VALKOR_TESTDEVICE_DEVICES": json.dumps(DEVICES)}
        with harness.Valkor(self.ws, plugins=("libDesktop.so", "device"), env=env, port=PORT,
                            display=self.display.name) as valkor:
            self.assertTrue(valkor.wait_listening(30), self.report(valkor))

            info = self.wait_for_window(len(DEVICES))
            print("screenshot:", self.shot_path, json.dumps(info))
            self.assertIsNotNone(info, "no screenshot")
            self.assertLessEqual(abs(info["width"] - WINDOW_SIZE[0]), 2, info)
            self.assertLessEqual(abs(info["height"] - WINDOW_SIZE[1]), 2, info)
            self.assertGreater(info["colours"], 20, "the window looks blank")
            self.assertEqual(info["cards"], len(DEVICES), info)
            self.assertEqual(len(info["editBoxes"]), 2 * len(DEVICES), info)

            # The top card belongs to the last device; its edit button sits right of the
            # name box. Press it, type, release it: the name goes to the settings file.
            x, y, w, h = info["editBoxes"][1]
            button = (x + w + 13, y + h // 2)
            self.pointer.click(*button)
            harness.wait_until(lambda: False, 0.5)
            for key in "tower":  # keysyms without shift: lower case
                self.display.key(key)
            harness.wait_until(lambda: False, 0.3)
            self.pointer.click(*button)

            def stored_name():
                try:
                    return self.ws.settings().get("gui_devices", {}).get(DEVICES[-1]["serial"])
                except (OSError, ValueError):
                    return None
            self.assertEqual(harness.wait_until(stored_name, 10 * harness.slow_factor()), "tower",
                             self.report(valkor))
            self.assertTrue(valkor.running(), self.report(valkor))

    def test_a_stop_signal_with_the_about_box_open_shuts_down_in_order_at_once(self):
        env = {"VALKOR_TESTDEVICE_DEVICES": json.dumps([{"serial": "B2", "type": 1}])}
        plugins = ("libDesktop.so", "device", "dsp", "codec")
        with harness.Valkor(self.ws, plugins=plugins, env=env, port=PORT, display=self.display.name) as valkor:
            self.assertTrue(valkor.wait_listening(30), self.report(valkor))
            with WsClient(PORT) as client:
                client.send_text("start:B2,0;")
                self.assertTrue(client.wait_text("state;", timeout=15.0), client.texts())
                client.send_text("tx:1,7100000;")
                self.assertIsNotNone(valkor.wait_for_call("driver:B2 setTx 0 true"), self.report(valkor))

                # The About button is the right-most one of the window's first row.
                info = self.wait_for_window(1)
                self.assertIsNotNone(info, "no screenshot")
                self.pointer.click(info["x"] + info["width"] - 30, info["y"] + 22)

                def about_on_show():
                    shot = self.screenshot()
                    return shot and shot["yellowPixels"] > 0
                self.assertTrue(harness.wait_until(about_on_show, 10 * harness.slow_factor(), step=0.3),
                                "the About box did not open")

                valkor.process.send_signal(signal.SIGTERM)
                began = time.monotonic()
                code = valkor.wait(2.0)
                took = time.monotonic() - began
            print("stop signal with the About box open: ended after %.2f s" % took)
            self.assertEqual(code, 0, "still running %.1f s after the signal\n%s" % (took, self.report(valkor)))
            calls = valkor.calls()
            self.assertIn("driver:B2 setTx 0 false 7100000.0", calls)
            closed = [line for line in calls if line.startswith("driver:B2 close settings=")]
            self.assertEqual(closed, ["driver:B2 close settings={}"], "settings written before the device closed")


if __name__ == "__main__":
    unittest.main()
