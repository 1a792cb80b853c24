"""The delay line that stands in for a long link (the kernel has no netem): UDP
datagrams between the two hosts of the delayed test LAN take the set one-way delay
give or take the jitter, in order; leave at the set rate; overflow its queue and
are dropped and counted; are lost at random at the set rate and counted apart; the
line's summary counts what it did, late frames included, and it only ever makes
devices of its own.

Every datagram is timestamped by the kernel as its frame goes to the line (a
transmit timestamp on the sending TAP device) and as it arrives (a receive
timestamp), so the checks measure the line alone, not when Python got to run."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
from valkorharness import network_namespace  # noqa: E402
from valkorsim import netguard  # noqa: E402
from valkorsim.delayedlan import DelayedLan, parse_report  # noqa: E402
from valkorsim.testlan import HOST_ADDRESS, device_address  # noqa: E402

FAR_ADDRESS = device_address(0)
# Ethernet, IPv4 and UDP headers: a datagram's frame is this much longer.
HEADERS = 14 + 20 + 8
# How late past its due time frames come out: typically within PRECISION (the
# line's wake-ups; a full test suite beside it makes them slower), nearly all within
# TOLERANCE (its own limit for a late frame). A busy machine, above all a virtual one
# whose processors the host schedules too, now and then holds up even a real-time
# thread for milliseconds, or wakes an idle one slowly: one frame in ten (at least
# two) may be later, none past HICCUP.
PRECISION = 0.001
TOLERANCE = 0.002
HICCUP = 0.020

SO_TIMESTAMPNS = 35
SO_TIMESTAMPING = 37
# Transmit timestamps in software, one per datagram numbered from 0, without the
# datagram's bytes.
TIMESTAMPING = (1 << 1) | (1 << 4) | (1 << 7) | (1 << 11)
SO_RCVBUFFORCE = 33


def setUpModule():
    reason = DelayedLan.skip_reason()
    if reason:
        raise unittest.SkipTest(reason)


def udp_socket(namespace_pid=None):
    """A UDP socket of this namespace, or of the namespace of process namespace_pid."""
    if namespace_pid is None:
        return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with network_namespace(namespace_pid):
        return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)


def timespec(data):
    seconds, nanoseconds = struct.unpack("qq", data[:16])
    return seconds + nanoseconds / 1e9


class Probe:
    """Numbered datagrams one way across the LAN, with the kernel's times of each
    frame going into the line and coming out of it (both on the real-time clock)."""

    def __init__(self, lan, towards_far):
        source, self.destination = (HOST_ADDRESS, FAR_ADDRESS) if towards_far else (FAR_ADDRESS, HOST_ADDRESS)
        netguard.check_bind(source)
        netguard.check_send(self.destination)
        far = lan.radio.pid
        self.tx = udp_socket(None if towards_far else far)
        self.rx = udp_socket(far if towards_far else None)
        self.tx.bind((source, 0))
        self.tx.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 22)
        self.tx.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING, TIMESTAMPING)
        self.rx.bind((self.destination, 0))
        self.rx.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 22)
        self.rx.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sizes = []
        self.sent = {}

    def close(self):
        self.tx.close()
        self.rx.close()

    def send(self, payload):
        """Sends a datagram of payload bytes (at least 4); returns its number."""
        number = len(self.sizes)
        self.tx.sendto(struct.pack("!I", number).ljust(payload, b"."), (self.destination, self.rx.getsockname()[1]))
        self.sizes.append(payload + HEADERS)
        return number

    def received(self, count=None, timeout=3.0):
        """(number, arrival) in arrival order: count of them, or all that come until
        timeout passes without one."""
        arrivals = []
        deadline = time.monotonic() + timeout
        while count is None or len(arrivals) < count:
            self.rx.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                data, ancillary, _, _ = self.rx.recvmsg(70000, 256)
            except socket.timeout:
                break
            stamp = [timespec(d) for level, kind, d in ancillary
                     if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS)][0]
            arrivals.append((struct.unpack("!I", data[:4])[0], stamp))
            if count is None:
                deadline = time.monotonic() + timeout
        return arrivals

    def departures(self):
        """The time each datagram sent so far went into the line, by number."""
        deadline = time.monotonic() + 3.0
        while len(self.sent) < len(self.sizes) and time.monotonic() < deadline:
            try:
                _, ancillary, _, _ = self.tx.recvmsg(1, 256, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
            except BlockingIOError:
                time.sleep(0.005)
                continue
            stamp = number = None
            for level, kind, d in ancillary:
                if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPING):
                    stamp = timespec(d)
                elif level == socket.SOL_IP:
                    number = struct.unpack("IBBBBII", d[:16])[6]
            self.sent[number] = stamp
        return [self.sent[n] for n in range(len(self.sizes))]

    def warm_up(self):
        """Sends one datagram and waits for it: addresses resolved both ways (ARP
        goes through the line too)."""
        number = self.send(64)
        got = self.received(count=1)
        assert got and got[0][0] == number, "the warm-up datagram did not arrive"


def mac_address(prefix, device):
    shown = subprocess.run(prefix + ["ip", "-o", "link", "show", "dev", device],
                           capture_output=True, text=True, check=True).stdout
    return re.search(r"link/ether ([0-9a-f:]{17}) ", shown).group(1)


def pin_neighbours(lan):
    """Fixed neighbour entries on both hosts: no ARP crosses the line, so that every
    frame in it is one of the test's own."""
    far = lan.radio_command([])
    for prefix, device, address, peer_prefix, peer_device in (([], lan.host_if, FAR_ADDRESS, far, lan.radio_if),
                                                              (far, lan.radio_if, HOST_ADDRESS, [], lan.host_if)):
        subprocess.run(prefix + ["ip", "neigh", "replace", address, "lladdr", mac_address(peer_prefix, peer_device),
                                 "nud", "permanent", "dev", device], check=True)


def line_model(departures, sizes, delivered, rate, delay, queue):
    """(wait in the queue, due time) of each frame as the line should work it out,
    with the frames it delivered holding the link."""
    free = float("-inf")
    result = []
    for departure, size, kept in zip(departures, sizes, delivered):
        start = max(departure, free)
        serialisation = size * 8.0 / rate
        result.append((start - departure, start + serialisation + delay))
        if kept:
            free = start + serialisation
    return result


class DelayLine(unittest.TestCase):
    def assertNeverEarly(self, arrivals, earliest):
        """arrivals and earliest: {number: time}."""
        early = {n: earliest[n] - at for n, at in arrivals.items() if at < earliest[n] - 1e-6}
        self.assertEqual(early, {}, "datagrams out before their time (by seconds)")

    def assertOnTime(self, arrivals, latest):
        """arrivals and latest: {number: time}. A line that woke late for the first
        frame of a burst holds up the whole burst behind it by as much: each frame's
        lateness counts beyond the least of them, which itself is only a hiccup."""
        lateness = sorted(at - latest[n] for n, at in arrivals.items())
        shift = max(lateness[0], 0.0)
        beyond = [late - shift for late in lateness]
        median = beyond[len(beyond) // 2]
        summary = "lateness: least %.3f ms, median beyond it %.3f ms, worst %.3f ms" % (
            lateness[0] * 1e3, median * 1e3, lateness[-1] * 1e3)
        self.assertLessEqual(shift, HICCUP, summary)
        self.assertLessEqual(median, PRECISION, summary)
        self.assertLessEqual(sum(late > TOLERANCE for late in beyond), max(2, len(beyond) // 10), summary)
        self.assertLessEqual(lateness[-1], HICCUP, summary)

    def lan(self, **settings):
        lan = DelayedLan(**settings).up()
        self.addCleanup(lan.down)
        return lan

    def probe(self, lan, towards_far=False):
        probe = Probe(lan, towards_far)
        self.addCleanup(probe.close)
        probe.warm_up()
        return probe

    def test_each_way_frames_take_the_delay_give_or_take_the_jitter_in_order(self):
        delay, jitter = 0.040, 0.010
        lan = self.lan(delay_ms=delay * 1000, jitter_ms=jitter * 1000, rate_bit=20000000)
        probes = {"b->a": self.probe(lan), "a->b": self.probe(lan, towards_far=True)}
        count = 300
        first = {name: len(p.sizes) for name, p in probes.items()}
        # About 1 ms apart: far closer than the jitter, so that order has to be kept.
        for _ in range(count):
            for p in probes.values():
                p.send(200)
            time.sleep(0.001)
        for name, p in probes.items():
            with self.subTest(direction=name):
                arrivals = p.received(count)
                numbers = [n for n, _ in arrivals]
                self.assertEqual(numbers, list(range(first[name], first[name] + count)), "all, in order")
                departures = p.departures()
                serialisation = (200 + HEADERS) * 8.0 / 20e6
                arrived = dict(arrivals)
                self.assertNeverEarly(arrived, {n: departures[n] + delay - jitter + serialisation for n in arrived})
                self.assertOnTime(arrived, {n: departures[n] + delay + jitter + serialisation for n in arrived})
                one_way = [at - departures[n] for n, at in arrivals]
                self.assertGreater(max(one_way) - min(one_way), jitter, "the jitter shows")
        lan.down()
        for name in probes:
            with self.subTest(direction=name):
                self.assertGreaterEqual(lan.report[name]["frames"], count + 1)
                self.assertEqual(lan.report[name]["dropped"], 0)
                self.assertEqual(lan.report[name]["errors"], 0)

    def test_a_burst_leaves_at_the_rate_of_the_link(self):
        delay, rate = 0.020, 2000000
        lan = self.lan(delay_ms=delay * 1000, rate_bit=rate)
        probe = self.probe(lan)
        burst = [probe.send(1400) for _ in range(20)]
        arrivals = probe.received(len(burst))
        self.assertEqual([n for n, _ in arrivals], burst)
        departures = probe.departures()
        model = line_model(departures[burst[0]:], probe.sizes[burst[0]:], [True] * len(burst), rate, delay, 1.0)
        due = {n: due for n, (_, due) in zip(burst, model)}
        self.assertNeverEarly(dict(arrivals), due)
        self.assertOnTime(dict(arrivals), due)
        # 1442-byte frames at 2 Mbit/s: 5.768 ms apart.
        gaps = sorted(b - a for (_, a), (_, b) in zip(arrivals, arrivals[1:]))
        self.assertAlmostEqual(gaps[len(gaps) // 2], 1442 * 8.0 / rate, delta=PRECISION)

    def test_what_would_wait_longer_than_the_queue_allows_is_dropped_and_counted(self):
        # 1242-byte frames at 1 Mbit/s take 9.9 ms each: of a burst, five fit in a
        # queue of 45 ms (the fifth waits 39.7 ms, the sixth would wait 49.7 ms).
        delay, rate, queue = 0.010, 1000000, 0.045
        lan = self.lan(delay_ms=delay * 1000, rate_bit=rate, queue_ms=queue * 1000)
        probe = self.probe(lan)
        burst = [probe.send(1200) for _ in range(40)]
        # Once the queue has drained, the link takes frames again at once: the
        # dropped ones never held it.
        time.sleep(0.2)
        sent = burst + [probe.send(1200)]
        arrivals = probe.received(timeout=0.5)
        delivered = {n for n, _ in arrivals}
        self.assertEqual([n for n, _ in arrivals], sorted(delivered))
        self.assertGreaterEqual(len(delivered & set(burst)), 5)
        self.assertLess(len(delivered & set(burst)), 20)
        self.assertIn(sent[-1], delivered)
        departures = probe.departures()
        model = dict(zip(sent, line_model(departures[sent[0]:], probe.sizes[sent[0]:],
                                          [n in delivered for n in sent], rate, delay, queue)))
        for n in sent:
            wait = model[n][0]
            if n in delivered:
                self.assertLessEqual(wait, queue + TOLERANCE, "datagram %d should have been dropped" % n)
            else:
                self.assertGreater(wait, queue - TOLERANCE, "datagram %d should have got through" % n)
        due = {n: model[n][1] for n in delivered}
        self.assertNeverEarly(dict(arrivals), due)
        self.assertOnTime(dict(arrivals), due)
        lan.down()
        self.assertEqual(lan.report["b->a"]["dropped"], len(sent) - len(delivered))
        self.assertEqual(lan.report["a->b"]["dropped"], 0)

    def test_a_lossy_line_loses_about_its_share_in_order_and_counts_each_loss(self):
        lan = self.lan(delay_ms=5, loss_percent=10, seed=1)
        pin_neighbours(lan)
        probe = Probe(lan, towards_far=True)
        self.addCleanup(probe.close)
        count = 2000
        # A few at a time: the sending device's own queue never overflows, so what
        # goes missing went missing in the line.
        for i in range(count):
            probe.send(32)
            if i % 20 == 19:
                time.sleep(0.001)
        numbers = [n for n, _ in probe.received(timeout=0.5)]
        self.assertEqual(numbers, sorted(set(numbers)), "in order, none twice")
        missing = count - len(numbers)
        # About 10 %: the binomial count's standard deviation here is 13.4.
        self.assertGreaterEqual(missing, count * 6 // 100)
        self.assertLessEqual(missing, count * 14 // 100)
        lan.down()
        self.assertEqual(lan.report["a->b"]["lost"], missing)
        self.assertEqual(lan.report["a->b"]["frames"], len(numbers))
        self.assertEqual(lan.report["a->b"]["dropped"], 0)
        self.assertEqual(lan.report["a->b"]["errors"], 0)

    def test_a_frame_the_line_itself_holds_up_is_counted_late(self):
        # Stopped from 10 ms after the frame went in for 300 ms, the line writes the
        # frame due at 200 ms at least 110 ms late.
        lan = self.lan(delay_ms=200)
        probe = self.probe(lan)
        probe.send(100)
        time.sleep(0.010)
        os.kill(lan.line.pid, signal.SIGSTOP)
        time.sleep(0.300)
        os.kill(lan.line.pid, signal.SIGCONT)
        self.assertEqual(len(probe.received(1)), 1)
        lan.down()
        # A busy machine may hold up another frame by a few milliseconds as well.
        self.assertGreaterEqual(lan.report["b->a"]["late"], 1)
        self.assertGreater(lan.report["b->a"]["worst_late_ms"], 100)
        self.assertLess(lan.report["a->b"]["worst_late_ms"], 100, "nothing was on its way the other way")

    def test_alone_it_makes_its_own_devices_and_reports_on_sigint(self):
        binary = DelayedLan.binary()
        tag = "%x" % (os.getpid() & 0xFFFFF)
        names = ("vdqa" + tag, "vdqb" + tag)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "report")
            line = subprocess.Popen([binary, "--a", names[0], "--b", names[1], "--delay-ms", "5", "--report", path],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(line.stdout.readline(), "ready\n")
            for name in names:
                self.assertEqual(subprocess.run(["ip", "link", "show", name], capture_output=True).returncode, 0)
            line.send_signal(signal.SIGINT)
            out, err = line.communicate(timeout=10)
            self.assertEqual(line.returncode, 0, err)
            with open(path) as written:
                self.assertEqual(written.read(), out)
        pattern = r"(a->b|b->a) frames=0 bytes=0 dropped=0 late=0 worst_late_ms=\d+\.\d+ errors=0 lost=0$"
        matches = [re.match(pattern, line) for line in out.splitlines()]
        self.assertEqual([m.group(1) if m else None for m in matches], ["a->b", "b->a"], out)
        self.assertEqual(set(parse_report(out)), {"a->b", "b->a"})
        for name in names:
            self.assertNotEqual(subprocess.run(["ip", "link", "show", name], capture_output=True).returncode, 0,
                                "%s vanishes with the line" % name)
        # An existing device is never taken over; a bad command line never runs.
        for argv, code in (([binary, "--a", "lo", "--b", names[1]], 1),
                           ([binary, "--a", names[0], "--b", names[1], "--jitter-ms", "1"], 2)):
            with self.subTest(argv=argv[1:]):
                refused = subprocess.run(argv, capture_output=True, text=True, timeout=10)
                self.assertEqual(refused.returncode, code)
                self.assertEqual(refused.stdout, "")
                self.assertIn("valkor_delayline:", refused.stderr)


if __name__ == "__main__":
    unittest.main()
