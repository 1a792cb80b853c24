"""End-to-end frame for the Valkor program.

Builds a temporary program folder (the program, its contract library and the chosen
plug-ins, optionally in subfolders), runs the real program there with temporary
configuration and runtime folders and a free port, scripts the test GUI plug-in and
reads what the test plug-ins and the program wrote.

Paths come from the environment that CMake gives the tests: VALKOR_BIN_DIR (the build's
program folder) and VALKOR_TEST_PLUGIN_DIR (the test plug-ins). Test plug-ins are named
by their short name ("gui", "device", "device2", "dsp", "codec", "foreign", "plain");
any other name is a file of VALKOR_BIN_DIR (a real plug-in) or an absolute path.

Run everything that starts a device search inside tests/e2e/isolated.sh.
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TEST_PLUGINS = {
    "gui": "libtestgui.so",
    "device": "libtestdevice.so",
    "device2": "libtestdevice2.so",
    "dsp": "libtestdsp.so",
    "codec": "libtestcodec.so",
    "foreign": "libtestforeign.so",
    "plain": "libtestplain.so",
}

# Test plug-ins that together make a complete server.
FULL_SET = ("gui", "device", "dsp", "codec")


def bin_dir():
    return os.environ["VALKOR_BIN_DIR"]


def test_plugin_dir():
    return os.environ["VALKOR_TEST_PLUGIN_DIR"]


def plugin_path(name):
    if os.path.isabs(name):
        return name
    if name in TEST_PLUGINS:
        return os.path.join(test_plugin_dir(), TEST_PLUGINS[name])
    return os.path.join(bin_dir(), name)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


def slow_factor():
    """Sanitizer builds start and stop several times slower."""
    return float(os.environ.get("VALKOR_TEST_SLOW", "1"))


class Workspace:
    """Temporary configuration and runtime folders, shared by the programs run in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="valkor-e2e-")
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.config)
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        self._count = 0

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def settings_file(self):
        return os.path.join(self.config, "Norlund", "Valkor", "settings.json")

    @property
    def log_file(self):
        return os.path.join(self.config, "logfile.log")

    def read_log(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def settings(self):
        with open(self.settings_file, "rb") as f:
            return json.loads(f.read() or b"{}")

    def next_name(self, stem):
        self._count += 1
        return "%s%d" % (stem, self._count)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Valkor:
    """One run of the real program in a program folder of its own.

    plugins: names placed beside the program; subfolders: {"sub/dir": [names]}.
    env: extra environment (e.g. VALKOR_TESTDEVICE_DEVICES); display: an X display
    name to run on a real window system instead of the offscreen platform.
    """

    def __init__(self, workspace, plugins=FULL_SET, subfolders=None, args=("--logging",), env=None,
                 port=None, display=None):
        self.ws = workspace
        self.name = workspace.next_name("run")
        self.folder = workspace.path(self.name)
        self.port = port if port is not None else free_port()
        self.args = list(args)
        self.call_log = workspace.path(self.name + "-calls.log")
        self.control = workspace.path(self.name + "-control")
        self.stdout_path = workspace.path(self.name + "-stdout")
        self.stderr_path = workspace.path(self.name + "-stderr")
        self.process = None
        self.extra_env = dict(env or {})
        self.display = display

        os.makedirs(self.folder)
        for name in ("valkor", "libvalkorcontract.so.1"):
            shutil.copy2(os.path.join(bin_dir(), name), self.folder)
        for name in plugins:
            shutil.copy2(plugin_path(name), self.folder)
        for sub, names in (subfolders or {}).items():
            target = os.path.join(self.folder, sub)
            os.makedirs(target, exist_ok=True)
            for name in names:
                shutil.copy2(plugin_path(name), target)
        open(self.control, "w").close()

    def environment(self):
        env = dict(os.environ)
        env.update({
            "XDG_CONFIG_HOME": self.ws.config,
            "XDG_RUNTIME_DIR": self.ws.runtime,
            "VALKOR_TEST_CALL_LOG": self.call_log,
            "VALKOR_TEST_GUI_CONTROL": self.control,
            "VALKOR_TEST_PORT": str(self.port),
        })
        if self.display:
            env["DISPLAY"] = self.display
            env.pop("QT_QPA_PLATFORM", None)
            env.pop("WAYLAND_DISPLAY", None)
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        supp = os.environ.get("VALKOR_LSAN_SUPP")
        if supp and "LSAN_OPTIONS" not in env:
            env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % supp
        env.update(self.extra_env)
        return env

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([os.path.join(self.folder, "valkor")] + self.args,
                                            cwd=self.folder, env=self.environment(), stdout=out, stderr=err)
        return self

    # The test GUI's script.
    def command(self, line):
        with open(self.control, "a") as f:
            f.write(line + "\n")

    def calls(self):
        try:
            with open(self.call_log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_call(self, text, timeout=10.0):
        """Waits for a call-log line that starts with text; returns it or None."""
        def found():
            for line in self.calls():
                if line.startswith(text):
                    return line
            return None
        return wait_until(found, timeout * slow_factor())

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def is_listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def wait_listening(self, timeout=10.0):
        return wait_until(self.is_listening, timeout * slow_factor(), step=0.05)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait(self, timeout=10.0):
        """The exit code, or None when the program is still running after timeout."""
        try:
            return self.process.wait(timeout * slow_factor())
        except subprocess.TimeoutExpired:
            return None

    def quit(self, timeout=10.0):
        """Asks the test GUI to quit; returns the exit code."""
        self.command("quit")
        return self.wait(timeout)

    def kill(self):
        if self.running():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()
        return False


class XDisplay:
    """The X display to use: $DISPLAY when set, otherwise a private Xvfb. Sends key
    presses through the XTEST extension, as a user at the keyboard would."""

    def __init__(self):
        self._xvfb = None
        name = os.environ.get("DISPLAY")
        if not name:
            read, write = os.pipe()
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as f:
                name = ":" + f.readline().strip()
        self.name = name
        self._x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self._xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XStringToKeysym.restype = ctypes.c_ulong
        self._x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self._x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self._x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x11.XFlush.argtypes = [ctypes.c_void_p]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._dpy = wait_until(lambda: self._x11.XOpenDisplay(name.encode()), 10.0, step=0.1)
        if not self._dpy:
            raise RuntimeError("cannot open X display " + name)

    def key(self, keysym):
        code = self._x11.XKeysymToKeycode(self._dpy, self._x11.XStringToKeysym(keysym.encode()))
        self._xtst.XTestFakeKeyEvent(self._dpy, code, 1, 0)
        self._xtst.XTestFakeKeyEvent(self._dpy, code, 0, 0)
        self._x11.XFlush(self._dpy)

    def close(self):
        if self._dpy:
            self._x11.XCloseDisplay(self._dpy)
            self._dpy = None
        if self._xvfb:
            self._xvfb.terminate()
            self._xvfb.wait()
            self._xvfb = None
