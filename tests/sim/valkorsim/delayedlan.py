"""The private test LAN over an emulated long link.

Like TestLan (this namespace is the server's host with 10.77.0.1/24, a child
namespace from `unshare --net sleep infinity` the far host with 10.77.0.2/24), but
the two hosts are joined by the delay line (the program in $VALKOR_DELAYLINE)
instead of a veth pair: every frame either way, ARP included, takes the line's
one-way delay give or take its jitter, queues behind the frames ahead of it at the
line's rate, and is dropped when that queue holds it too long; with loss_percent,
each frame is also lost at random before that queue. The kernel here has no netem,
which would otherwise do this.

The line's two TAP devices vanish with it. IPv6 is off on both, so that no
duplicate address detection, router or multicast listener traffic (all slowed by
the line) holds up the start or shares the link with the test's own.

After down(), `report` holds what the line counted: {"a->b": {...}, "b->a": {...}}
with frames, bytes, dropped, late, worst_late_ms, errors and lost; A is this (the
server's) side, so "a->b" is towards the far host. A frame is late when the line
itself wrote it more than 2 ms after its due time (a busy machine); dropped counts
what the queue refused, lost what the line lost at random.

The line ends itself (with its devices) when the thread that called up() ends, so
that a test that dies leaves nothing behind: bring the LAN up from a thread that
outlives it, such as the test's own.
"""
import contextlib
import itertools
import os
import select
import signal
import subprocess
import time

from . import netguard
from .testlan import HOST_ADDRESS, PREFIX, TestLan, TestLanError, device_address

_SERIAL = itertools.count(1)


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def parse_report(text):
    """The line's summary lines as {direction: {field: number}}."""
    report = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) < 2 or words[0] not in ("a->b", "b->a"):
            continue
        fields = dict(word.split("=", 1) for word in words[1:] if "=" in word)
        report[words[0]] = {key: float(value) if "." in value else int(value) for key, value in fields.items()}
    return report


class DelayedLan(TestLan):
    """delay_ms one way and jitter_ms either side of it; rate_bit the link's rate
    (0: no limit); queue_ms the longest a frame waits for the link before it is
    dropped; loss_percent (0 to 100) the chance that a frame either way is lost,
    each on its own, before it reaches that queue; seed repeats the jitter and the
    losses of an earlier run with the same frames."""

    def __init__(self, delay_ms=100.0, jitter_ms=0.0, rate_bit=0, queue_ms=1000.0, seed=None, loss_percent=0.0):
        super().__init__(devices=1)
        self.delay_ms = delay_ms
        self.jitter_ms = jitter_ms
        self.rate_bit = int(rate_bit)
        self.queue_ms = queue_ms
        self.loss_percent = loss_percent
        self.seed = seed
        self.line = None
        self.report = None
        # Unique per process and per LAN, at most 15 characters: a line still going
        # down never meets the next one's devices by name.
        tag = "%x%d" % (os.getpid() & 0xFFFFF, next(_SERIAL) % 1000)
        self.host_if = "vdh" + tag
        self.radio_if = "vdr" + tag

    @staticmethod
    def binary():
        return os.environ.get("VALKOR_DELAYLINE", "")

    @staticmethod
    def skip_reason():
        reason = TestLan.skip_reason()
        if reason:
            return reason
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            return "the delayed LAN needs /dev/net/tun"
        binary = DelayedLan.binary()
        if not binary or not os.access(binary, os.X_OK):
            return "the delay line program is not built (VALKOR_DELAYLINE=%r)" % binary
        return None

    def up(self):
        netguard.check_bind(HOST_ADDRESS)
        netguard.check_bind(device_address(0))
        self.radio = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        try:
            self._wait_for_namespace()
            self._start_line()
            self._configure()
            self._wait_for_link()
        except Exception:
            # What went wrong first is the story; a failure to take down a half-built
            # LAN would only hide it.
            with contextlib.suppress(TestLanError):
                self.down()
            raise
        return self

    def down(self):
        # The line first: its far device holds the far namespace until it exits.
        try:
            if self.line is not None:
                line, self.line = self.line, None
                self.report = self._stop_line(line)
        finally:
            if self.radio is not None:
                self.radio.kill()
                self.radio.wait()
                self.radio = None

    def _command(self):
        argv = [self.binary(), "--a", self.host_if, "--b", self.radio_if,
                "--b-netns", "/proc/%d/ns/net" % self.radio.pid,
                "--delay-ms", repr(float(self.delay_ms)), "--jitter-ms", repr(float(self.jitter_ms)),
                "--rate-bit", str(self.rate_bit), "--queue-ms", repr(float(self.queue_ms))]
        if self.loss_percent:
            argv += ["--loss-percent", repr(float(self.loss_percent))]
        if self.seed is not None:
            argv += ["--seed", str(self.seed)]
        return argv

    def _start_line(self):
        self.line = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.line.stdout], [], [], 5.0)
        first = self.line.stdout.readline() if ready else b""
        if first.strip() != b"ready":
            self.line.kill()
            _, err = self.line.communicate()
            self.line = None
            raise TestLanError("the delay line did not start: %s" % err.decode(errors="replace").strip())

    @staticmethod
    def _stop_line(line):
        line.send_signal(signal.SIGTERM)
        try:
            out, err = line.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            line.kill()
            line.communicate()
            raise TestLanError("the delay line did not stop on SIGTERM")
        if line.returncode != 0:
            raise TestLanError("the delay line failed (%d): %s" % (line.returncode, err.decode(errors="replace")))
        return parse_report(out.decode())

    def _configure(self):
        try:
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % self.host_if, "w") as knob:
                knob.write("1")
        except OSError:
            pass  # no IPv6 in this kernel: nothing to keep quiet
        _run(["ip", "addr", "add", "%s/%d" % (HOST_ADDRESS, PREFIX), "brd", "+", "dev", self.host_if])
        _run(["ip", "link", "set", self.host_if, "up"])
        script = ["ip link set lo up",
                  "{ echo 1 > /proc/sys/net/ipv6/conf/%s/disable_ipv6 || true; } 2>/dev/null" % self.radio_if,
                  "ip addr add %s/%d brd + dev %s" % (self.addresses[0], PREFIX, self.radio_if),
                  "ip link set %s up" % self.radio_if]
        _run(self.radio_command(["sh", "-ec", " && ".join(script)]))

    def _wait_for_link(self):
        deadline = time.monotonic() + 5
        sides = [[], self.radio_command([])]
        while time.monotonic() < deadline:
            if all(self._carries(prefix, dev) for prefix, dev in zip(sides, (self.host_if, self.radio_if))):
                return
            time.sleep(0.01)
        raise TestLanError("the delayed LAN's links did not come up")

    @staticmethod
    def _carries(prefix, dev):
        addresses = subprocess.run(prefix + ["ip", "-o", "addr", "show", "dev", dev],
                                   capture_output=True, text=True).stdout
        state = subprocess.run(prefix + ["ip", "-o", "link", "show", "dev", dev],
                               capture_output=True, text=True).stdout
        return "inet " in addresses and "tentative" not in addresses and "LOWER_UP" in state
