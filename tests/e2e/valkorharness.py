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
import base64
import contextlib
import ctypes
import ctypes.util
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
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

    def wait_listening(self, timeout=30.0):
        # Start-up includes a device search and, with the real engine, FFT planning, which
        # can take many seconds on a busy machine (more in a sanitizer build).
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


class WsClient:
    """A WebSocket client over a plain socket, with full control of every byte it sends.

    A reader thread collects what the server sends: ("text", str), ("binary", bytes),
    ("ping", bytes), ("pong", bytes) and ("close", (code, reason)), each with its
    arrival time, and answers pings at once (auto_pong). Frames are masked as RFC 6455
    asks of a client; tests can send anything else on purpose.
    """

    GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, port, handshake=True, auto_pong=True, timeout=5.0, host="127.0.0.1", source=None,
                 receive_buffer=None, no_delay=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if no_delay:
            # As a browser's: a small frame (a request, a pong) goes at once instead of
            # waiting for the acknowledgement of the one before, a round trip on a far link.
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if receive_buffer:
            # Set before connecting, so that the window offered at the handshake scales to it.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout * slow_factor())
        try:
            if source:
                self.sock.bind((source, 0))
            self.sock.connect((host, port))
        except OSError:
            self.sock.close()
            raise
        self.auto_pong = auto_pong
        self.headers = {}
        self.status = None
        self._messages = []
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self._buffer = b""
        self._fragments = None
        self.eof = False
        self.close_sent = False
        self._reader = None
        self._reading = threading.Event()
        self._reading.set()
        self._read_rate = None
        self._read_credit = 0.0
        self._read_clock = 0.0
        if handshake:
            try:
                self.handshake()
            except (OSError, ConnectionError):
                self.sock.close()
                raise

    # --- opening handshake ---
    def handshake_request(self, key=None):
        key = key or base64.b64encode(os.urandom(16)).decode()
        self._key = key
        return ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode()

    def handshake(self):
        self.sock.sendall(self.handshake_request())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake: %r" % head)
            head += chunk
        head, self._buffer = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = lines[0]
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        if not self.status.startswith("HTTP/1.1 101"):
            raise ConnectionError("handshake refused: " + self.status)
        accept = base64.b64encode(hashlib.sha1(self._key.encode() + self.GUID).digest()).decode()
        if self.headers.get("sec-websocket-accept") != accept:
            raise ConnectionError("wrong Sec-WebSocket-Accept")
        self.start_reader()

    def start_reader(self):
        self.sock.settimeout(None)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # --- sending ---
    def send_frame(self, opcode, payload=b"", fin=True, mask=True, rsv=0):
        data = self.encode_frame(opcode, payload, fin, mask, rsv)
        with self._send_lock:
            self.sock.sendall(data)

    @classmethod
    def encode_frame(cls, opcode, payload=b"", fin=True, mask=True, rsv=0):
        """The bytes of one client frame; several of them joined go out in one write
        with send_raw."""
        if isinstance(payload, str):
            payload = payload.encode()
        first = (0x80 if fin else 0) | (rsv << 4) | opcode
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", first, (0x80 if mask else 0) | n)
        elif n < 65536:
            header = struct.pack("!BBH", first, (0x80 if mask else 0) | 126, n)
        else:
            header = struct.pack("!BBQ", first, (0x80 if mask else 0) | 127, n)
        if mask:
            key = os.urandom(4)
            body = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if n < 4096 else cls._mask(payload, key)
            return header + key + body
        return header + payload

    @staticmethod
    def _mask(payload, key):
        import numpy
        arr = numpy.frombuffer(payload, dtype=numpy.uint8)
        k = numpy.resize(numpy.frombuffer(key, dtype=numpy.uint8), len(arr))
        return (arr ^ k).tobytes()

    def send_text(self, text):
        self.send_frame(0x1, text)

    def send_binary(self, data):
        self.send_frame(0x2, data)

    def send_raw(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def close(self, code=1000):
        if not self.close_sent and not self.eof:
            self.close_sent = True
            try:
                self.send_frame(0x8, struct.pack("!H", code))
            except OSError:
                pass

    def shutdown(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    # --- receiving ---
    def pause_reading(self):
        """Stops taking bytes off the socket, as a frozen client would: what the server
        sends piles up in the connection, and no ping is seen (so none is answered)."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def limit_reading(self, bytes_per_second):
        """From now on takes at most this many bytes a second off the socket, as a client
        on a slow link or a slow machine would (None: as fast as they come). Frames are
        still handled, and pings answered, as soon as they have been read."""
        self._read_credit = 0.0
        self._read_clock = time.monotonic()
        self._read_rate = bytes_per_second

    def _read_allowance(self):
        rate = self._read_rate
        if rate is None:
            return 65536
        while True:
            now = time.monotonic()
            # A credit of at most 50 ms: an idle moment does not buy a burst.
            self._read_credit = min(self._read_credit + (now - self._read_clock) * rate, max(rate * 0.05, 1024.0))
            self._read_clock = now
            if self._read_credit >= 1024.0:
                return int(min(self._read_credit, 65536))
            time.sleep((1024.0 - self._read_credit) / rate)

    def _recv_exact(self, n):
        while len(self._buffer) < n:
            self._reading.wait()
            chunk = self.sock.recv(self._read_allowance())
            if not chunk:
                raise EOFError
            if self._read_rate is not None:
                self._read_credit -= len(chunk)
            self._buffer += chunk
        data, self._buffer = self._buffer[:n], self._buffer[n:]
        return data

    def _read_loop(self):
        try:
            while True:
                b0, b1 = self._recv_exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._recv_exact(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._recv_exact(8))[0]
                if b1 & 0x80:
                    key = self._recv_exact(4)
                    payload = bytes(b ^ key[i % 4] for i, b in enumerate(self._recv_exact(n)))
                else:
                    payload = self._recv_exact(n)
                self._frame(b0 & 0x80, b0 & 0x0F, payload)
        except (EOFError, OSError):
            pass
        with self._cond:
            self.eof = True
            self._cond.notify_all()

    def _frame(self, fin, opcode, payload):
        if opcode == 0x9:
            self._add("ping", payload)
            if self.auto_pong:
                self.send_frame(0xA, payload)
            return
        if opcode == 0xA:
            self._add("pong", payload)
            return
        if opcode == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            self._add("close", (code, payload[2:].decode(errors="replace")))
            if not self.close_sent:
                self.close_sent = True
                try:
                    self.send_frame(0x8, payload[:2])
                except OSError:
                    pass
            return
        if opcode in (0x1, 0x2):
            self._fragments = (opcode, payload)
        elif opcode == 0x0 and self._fragments:
            self._fragments = (self._fragments[0], self._fragments[1] + payload)
        if fin and self._fragments:
            kind, data = self._fragments
            self._fragments = None
            self._add("text" if kind == 0x1 else "binary", data.decode() if kind == 0x1 else data)

    def _add(self, kind, payload):
        with self._cond:
            self._messages.append((time.monotonic(), kind, payload))
            self._cond.notify_all()

    def messages(self, kind=None):
        with self._cond:
            return [(t, k, p) for t, k, p in self._messages if kind is None or k == kind]

    def texts(self):
        return [p for _, _, p in self.messages("text")]

    def frames(self, frame_type=None):
        """Binary messages, optionally only those whose first byte is frame_type."""
        return [p for _, _, p in self.messages("binary") if frame_type is None or (p and p[0] == frame_type)]

    def wait(self, predicate, timeout=5.0):
        """Waits until predicate(self) is true; returns its value (falsy on time-out)."""
        deadline = time.monotonic() + timeout * slow_factor()
        with self._cond:
            while True:
                value = predicate(self)
                if value or self.eof:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    return value
                self._cond.wait(min(left, 0.1))

    def wait_text(self, prefix, timeout=5.0, count=1):
        """The first `count` text messages starting with prefix (a list, empty on time-out)."""
        found = self.wait(lambda c: len([t for t in c.texts() if t.startswith(prefix)]) >= count, timeout)
        matches = [t for t in self.texts() if t.startswith(prefix)]
        return matches[:count] if found else []

    def wait_frames(self, frame_type, count=1, timeout=5.0):
        self.wait(lambda c: len(c.frames(frame_type)) >= count, timeout)
        return self.frames(frame_type)

    def wait_closed(self, timeout=5.0):
        """The close code the server sent, or None when the connection just ended; False on time-out."""
        if not self.wait(lambda c: c.eof or any(k == "close" for _, k, _ in c._messages), timeout):
            return False
        closes = self.messages("close")
        self.wait(lambda c: c.eof, 2.0)
        return closes[0][2][0] if closes else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self.shutdown()
        return False


class Flooder:
    """A client that sends one text frame over and over as fast as the server takes it.

    A WsClient keeps every message it gets; a flood is answered by millions of small
    texts, so this one only counts them ("tx_error;" apart), keeps the first few other
    texts, and answers pings at once so that it never counts as silent.
    """

    KEPT_TEXTS = 1000

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=5.0 * slow_factor())
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("handshake refused: %r" % head[:40])
        self.sock.settimeout(None)
        self.errors = 0
        self.texts = 0
        self.kept = []
        self.pings = 0
        self.close_code = None
        self.eof = False
        self.sent = 0
        self._send_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, args=(bytearray(rest),), daemon=True)
        self._reader.start()

    def send_text(self, text):
        with self._send_lock:
            self.sock.sendall(WsClient.encode_frame(0x1, text))

    def flood(self, text, seconds, per_second=None):
        """Sends text as one frame again and again for seconds, as fast as the server
        takes it or per_second frames a second; returns the frames sent."""
        frame = WsClient.encode_frame(0x1, text)
        began = time.monotonic()
        sent = 0
        try:
            while time.monotonic() < began + seconds:
                with self._send_lock:
                    self.sock.sendall(frame)
                sent += 1
                if per_second:
                    time.sleep(max(0.0, began + sent / per_second - time.monotonic()))
        except OSError:
            pass
        self.sent += sent
        return sent

    def _read(self, buffer):
        pos = 0
        try:
            while True:
                pos = self._parse(buffer, pos)
                if pos > (1 << 20):
                    del buffer[:pos]
                    pos = 0
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                buffer += chunk
        except OSError:
            pass
        self.eof = True

    # Many answers in a row are skipped a run at a time: one at a time, Python falls
    # behind the server, whose backlog bound then closes the connection.
    RUN = b"\x81\x09tx_error;" * 64

    def _parse(self, buf, pos):
        n = len(buf)
        run = self.RUN
        while pos + 2 <= n:
            while buf.startswith(run, pos):
                pos += len(run)
                self.errors += 64
                self.texts += 64
            if pos + 2 > n:
                break
            opcode, length, head = buf[pos] & 0x0F, buf[pos + 1] & 0x7F, 2
            if length == 126:
                if pos + 4 > n:
                    break
                length, head = (buf[pos + 2] << 8) | buf[pos + 3], 4
            elif length == 127:
                if pos + 10 > n:
                    break
                length, head = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
            end = pos + head + length
            if end > n:
                break
            if opcode == 0x1:
                self.texts += 1
                text = bytes(buf[pos + head:end])
                if text == b"tx_error;":
                    self.errors += 1
                elif len(self.kept) < self.KEPT_TEXTS:
                    self.kept.append(text.decode(errors="replace"))
            elif opcode == 0x9:
                self.pings += 1
                with self._send_lock:
                    self.sock.sendall(WsClient.encode_frame(0xA, bytes(buf[pos + head:end])))
            elif opcode == 0x8:
                self.close_code = (buf[pos + head] << 8) | buf[pos + head + 1] if length >= 2 else 0
            pos = end
        return pos

    shutdown = WsClient.shutdown


@contextlib.contextmanager
def network_namespace(pid):
    """Sockets made inside belong to the network namespace of process pid. Only the
    calling thread changes namespace, and it returns to its own at the end."""
    clone_newnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/task/%d/ns/net" % threading.get_native_id(), os.O_RDONLY)
    other = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
    try:
        if libc.setns(other, clone_newnet) != 0:
            raise OSError(ctypes.get_errno(), "setns into the namespace of %d" % pid)
        try:
            yield
        finally:
            if libc.setns(own, clone_newnet) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(other)


def rss_bytes(pid):
    """The resident size of a process."""
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def answer_delays(run, client, until, pause=0.1):
    """Sends "tx:0;" (refused by the main thread while nothing transmits) from a started
    client every pause seconds until the given time. Returns how late each answer came
    (10 s when none came) and the program's size at each."""
    delays, sizes = [], []
    while time.monotonic() < until:
        errors = client.texts().count("tx_error;")
        began = time.monotonic()
        client.send_text("tx:0;")
        answered = client.wait(lambda c: c.texts().count("tx_error;") > errors, 10)
        delays.append(time.monotonic() - began if answered else 10.0)
        sizes.append(rss_bytes(run.process.pid))
        time.sleep(pause)
    return delays, sizes


def congestion_control_unavailable(name):
    """Why name cannot be made the congestion control here, or None."""
    try:
        with open("/proc/sys/net/ipv4/tcp_allowed_congestion_control") as f:
            allowed = f.read().split()
        with open("/proc/sys/net/ipv4/tcp_available_congestion_control") as f:
            available = f.read().split()
    except OSError as e:
        return "no congestion control settings: %s" % e
    if name not in available:
        return "congestion control %s is not in this kernel (%s)" % (name, " ".join(available))
    if name not in allowed:
        return "congestion control %s may not be chosen in a network namespace (%s)" % (name, " ".join(allowed))
    return None


def set_congestion_control(name):
    """Makes name the congestion control of TCP connections made from now on in this
    network namespace (each e2e test runs in one of its own); returns the one before."""
    path = "/proc/sys/net/ipv4/tcp_congestion_control"
    with open(path) as f:
        before = f.read().strip()
    with open(path, "w") as f:
        f.write(name)
    return before


class TextProber:
    """Sends "codecs;" from a client every period seconds, on a schedule of its own,
    and times each answer. The server answers it at once, "codec:NoCodec,lossless;"
    first: the k-th such answer is the k-th request's. What it measures is how late a
    user's request is answered, round trip included."""

    REQUEST = "codecs;"
    ANSWER = "codec:NoCodec,"

    def __init__(self, client, period=1.0):
        self.client = client
        self.period = period
        self.sent = []
        self._before = self._answers()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _answers(self):
        return [t for t, _, p in self.client.messages("text") if p.startswith(self.ANSWER)]

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        began = time.monotonic()
        k = 0
        while not self._stop.is_set() and not self.client.eof:
            self.sent.append(time.monotonic())
            try:
                self.client.send_text(self.REQUEST)
            except OSError:
                self.sent.pop()
                return
            k += 1
            self._stop.wait(max(0.0, began + k * self.period - time.monotonic()))

    def lateness(self, until):
        """(time sent, seconds until answered) of every request sent before until; one
        still unanswered then counts as late by until."""
        answers = self._answers()[len(self._before):]
        out = []
        for k, sent in enumerate(t for t in list(self.sent) if t < until):
            answered = answers[k] if k < len(answers) and answers[k] <= until else until
            out.append((sent, answered - sent))
        return out


def ping_lateness(client, until, period=1.0):
    """(arrival, seconds late) of every ping the server sent the client. The server
    pings every period on a timer of its own, so ping k is due at a fixed offset plus
    k periods; the offset is the least seen, and what the link and the queues ahead of
    the ping add comes on top. A ping due by until that has not come counts as late by
    until."""
    arrivals = [t for t, _, _ in client.messages("ping") if t <= until]
    if not arrivals:
        return []
    offset = min(t - k * period for k, t in enumerate(arrivals))
    out = [(t, t - k * period - offset) for k, t in enumerate(arrivals)]
    overdue = until - (offset + len(arrivals) * period)
    if overdue > 0:
        out.append((until, overdue))
    return out


class AudioStream:
    """The audio frames a client got, with their sequence numbers, which count every
    frame the server made for it from its first one (16 bits, wrapping)."""

    RATE = 48000

    def __init__(self, client, until=None):
        self.frames = []  # (arrival, sequence unwrapped, seconds of audio)
        # When each frame was made, as its place in the stream tells: the first one when
        # it came, each later one as much audio after the one before as lies between
        # them. A frame that waited in the server (or was dropped there) on a slow link
        # comes seconds after it was made; this is what "after the first seconds" counts by.
        self.made = []
        last = None
        for t, _, p in client.messages("binary"):
            if not p or p[0] != 2 or (until is not None and t > until):
                continue
            h = frame_header(p)
            if last is None:
                seq = h["sequence"]
            else:
                seq = last + ((h["sequence"] - last) & 0xFFFF)
            last = seq
            if h["compressed"]:
                seconds = 0.01  # an Opus packet holds 10 ms
            else:
                seconds = h["length"] / (2 * max(h["channels"], 1)) / self.RATE
            self.made.append(self.made[-1] + (seq - self.frames[-1][1]) * seconds if self.frames else t)
            self.frames.append((t, seq, seconds))

    def made_since(self, since=None):
        """The frames made after since (all without it)."""
        return [f for f, m in zip(self.frames, self.made) if since is None or m > since]

    def runs_lost(self, since=None):
        """(arrival of the frame after it, frames missing, seconds missing) of every run
        of missing frames, those before the first frame that came included. With since,
        only runs between two frames that were both made after it. A missing frame counts
        as long as the shorter of the two around its run: frames vary in length (a block
        the engine hands over late goes out as one long frame)."""
        frames = self.made_since(since)
        out = []
        if since is None and frames and frames[0][1] > 0:
            t, seq, seconds = frames[0]
            out.append((t, seq, seq * seconds))
        for (_, a, before), (t, b, after) in zip(frames, frames[1:]):
            if b - a > 1:
                out.append((t, b - a - 1, (b - a - 1) * min(before, after)))
        return out

    def lost(self, since=None):
        return sum(n for _, n, _ in self.runs_lost(since))

    def longest_run_lost(self, since=None):
        return max((s for _, _, s in self.runs_lost(since)), default=0.0)

    def longest_stall(self, since, until):
        """The longest time without an audio frame, from since to until."""
        times = [since] + [t for t, _, _ in self.frames if since < t <= until] + [until]
        return max((b - a for a, b in zip(times, times[1:])), default=0.0)


_DROPPED = re.compile(r"Slow reader, stream frames dropped:([^\n]*)")


def stream_drops(log):
    """The stream frames the server's log says it dropped for slow readers, summed:
    {"audio", "spectrum", "iq", "total"}. A log that counts them only together gives
    None for each kind."""
    out = {"audio": 0, "spectrum": 0, "iq": 0, "total": 0}
    for match in _DROPPED.finditer(log):
        rest = match.group(1)
        kinds = {key: re.search(word + r"\W*(\d+)", rest) for key, word in
                 (("audio", "audio"), ("spectrum", "spectrum"), ("iq", "I/Q"))}
        if all(kinds.values()):
            for key, found in kinds.items():
                count = int(found.group(1))
                if out[key] is not None:
                    out[key] += count
                out["total"] += count
        else:
            out.update(audio=None, spectrum=None, iq=None)
            number = re.search(r"\d+", rest)
            out["total"] += int(number.group(0)) if number else 0
    return out


def lateness_figures(values):
    """The worst and the median of lateness figures, as "worst/median s"."""
    import statistics
    if not values:
        return "none"
    return "%.2f/%.2f s" % (max(values), statistics.median(values))


def frame_header(frame):
    """The 18-byte header of a binary frame as a dict."""
    (ftype, rx, res, compressed, channels, fixed, seq) = struct.unpack_from("<BBBBBBH", frame, 0)
    return {"type": ftype, "rx": rx, "reserved": res, "compressed": compressed, "channels": channels,
            "fixed": fixed, "sequence": seq, "reserved8": frame[8:16], "length": struct.unpack_from("<H", frame, 16)[0]}


def make_frame(ftype=2, rx=0, compressed=1, channels=0, fixed=2, sequence=0, length=None, payload=b""):
    """A frame as a client sends it (transmit audio by default)."""
    if length is None:
        length = len(payload)
    return struct.pack("<BBBBBBH8xH", ftype, rx, 0, compressed, channels, fixed, sequence, length) + payload


class _Opus:
    lib = None

    @classmethod
    def get(cls):
        if cls.lib is None:
            lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
            lib.opus_decoder_create.restype = ctypes.c_void_p
            lib.opus_decoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
            lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                              ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int]
            lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
            lib.opus_encoder_create.restype = ctypes.c_void_p
            lib.opus_encoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
            lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int,
                                              ctypes.c_char_p, ctypes.c_int32]
            lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
            cls.lib = lib
        return cls.lib


class OpusDecoder:
    """libopus, independently of the program: packets to float samples (frames x channels)."""

    def __init__(self, channels=2, rate=48000):
        self.channels = channels
        err = ctypes.c_int()
        self._st = _Opus.get().opus_decoder_create(rate, channels, ctypes.byref(err))
        if err.value != 0:
            raise RuntimeError("opus_decoder_create: %d" % err.value)

    def decode(self, packet):
        import numpy
        buf = (ctypes.c_float * (5760 * self.channels))()
        n = _Opus.get().opus_decode_float(self._st, bytes(packet), len(packet), buf, 5760, 0)
        if n < 0:
            raise RuntimeError("opus_decode_float: %d" % n)
        return numpy.frombuffer(buf, dtype=numpy.float32, count=n * self.channels).reshape(n, self.channels).copy()

    def __del__(self):
        if getattr(self, "_st", None):
            _Opus.get().opus_decoder_destroy(self._st)
            self._st = None


class OpusEncoder:
    def __init__(self, channels=2, rate=48000, application=2049):
        self.channels = channels
        err = ctypes.c_int()
        self._st = _Opus.get().opus_encoder_create(rate, channels, application, ctypes.byref(err))
        if err.value != 0:
            raise RuntimeError("opus_encoder_create: %d" % err.value)

    def encode(self, samples):
        """samples: float array of frames x channels (480 frames for 10 ms)."""
        import numpy
        pcm = numpy.ascontiguousarray(samples, dtype=numpy.float32)
        out = ctypes.create_string_buffer(4000)
        n = _Opus.get().opus_encode_float(self._st, pcm.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                          pcm.shape[0], out, 4000)
        if n < 0:
            raise RuntimeError("opus_encode_float: %d" % n)
        return out.raw[:n]

    def __del__(self):
        if getattr(self, "_st", None):
            _Opus.get().opus_encoder_destroy(self._st)
            self._st = None


def tone_amplitude(x, freq, rate=48000):
    """Amplitude of the component of x at freq (least squares over whole periods)."""
    import numpy
    period = rate / freq
    n = int(len(x) // period * period)
    t = numpy.arange(n) / rate
    x = numpy.asarray(x[:n], dtype=numpy.float64)
    a = 2.0 * numpy.mean(x * numpy.sin(2 * numpy.pi * freq * t))
    b = 2.0 * numpy.mean(x * numpy.cos(2 * numpy.pi * freq * t))
    return float(numpy.hypot(a, b))


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class ServerTest:
    """Mix-in for unittest cases that run the program with the test plug-ins and talk to
    it over WebSocket. Subclasses set DEVICES (records of the test device family)."""

    DEVICES = [{"serial": "A1", "rates": [48000, 96000], "preamps": [-10, 0, 10]},
               {"serial": "B2", "type": 1, "rates": [48000]}]

    def setUp(self):
        self.ws = Workspace()
        self.runs = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.shutdown()
        for run in self.runs:
            run.kill()
        self.ws.cleanup()

    def run_valkor(self, plugins=FULL_SET, env=None, devices=None):
        environment = {"VALKOR_TESTDEVICE_DEVICES": json.dumps(devices if devices is not None else self.DEVICES)}
        environment.update(env or {})
        run = Valkor(self.ws, plugins=plugins, env=environment)
        self.runs.append(run)
        run.start()
        if not run.wait_listening():
            raise AssertionError("not listening: %r" % run.stderr())
        return run

    def connect(self, run, **kwargs):
        client = WsClient(run.port, **kwargs)
        self.clients.append(client)
        return client

    def started(self, run, serial, fresh_list=True):
        """A client started on a device; with fresh_list it connects late enough to
        make the registry search again (more than 100 ms after the last search)."""
        if fresh_list:
            time.sleep(0.15)
        client = self.connect(run)
        client.send_text("start:%s,0;" % serial)
        # A first start plans the channel's transforms, which takes a while in a
        # sanitizer build.
        if not client.wait_text("state;", timeout=15.0):
            raise AssertionError("no start answer: %r" % client.texts())
        return client

    def calls(self, run, prefix):
        return [line for line in run.calls() if line.startswith(prefix)]

    def log(self):
        return (self.ws.read_log() or b"").decode("utf-8", "replace")
