"""Load figures and a soak run of the real program, with the test device plug-in, the
real engine and the Opus codec. Not a test: run it by hand inside a private network
namespace, and it stops by itself.

    tests/e2e/isolated.sh /usr/bin/python3 bench/server/load/serverload.py figures
    tests/e2e/isolated.sh /usr/bin/python3 bench/server/load/serverload.py soak --minutes 10

Environment as for the end-to-end tests: VALKOR_BIN_DIR and VALKOR_TEST_PLUGIN_DIR
(build/bin and build/testplugins by default). Everything goes to 127.0.0.1 only.
"""
import argparse
import json
import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
os.environ.setdefault("VALKOR_BIN_DIR", os.path.join(TOP, "build", "bin"))
os.environ.setdefault("VALKOR_TEST_PLUGIN_DIR", os.path.join(TOP, "build", "testplugins"))

from valkorharness import Valkor, Workspace, WsClient, wait_until  # noqa: E402

PLUGINS = ("gui", "device", "libopusplugin.so", "libSondrel.so")
PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def rss(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_parts(pid):
    """Resident memory by kind: anonymous (heaps, stacks) and file-backed (code paged in)."""
    parts = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                parts[line.split(":")[0]] = int(line.split()[1]) * 1024
    return parts.get("RssAnon", 0), parts.get("RssFile", 0)


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def mib(n):
    return n / (1024.0 * 1024.0)


class QuietClient(WsClient):
    """Keeps texts, counts binary frames instead of storing them."""

    def __init__(self, *args, **kwargs):
        self.binary_count = 0
        self.binary_bytes = 0
        super().__init__(*args, **kwargs)

    def _add(self, kind, payload):
        if kind == "binary":
            self.binary_count += 1
            self.binary_bytes += len(payload)
            return
        with self._cond:
            if len(self._messages) > 2000:
                del self._messages[:1000]
            self._messages.append((time.monotonic(), kind, payload))
            self._cond.notify_all()


class QuietValkor(Valkor):
    """Without a control file the test GUI does not poll it: idle figures are the
    program's own."""

    def environment(self):
        env = super().environment()
        env.pop("VALKOR_TEST_GUI_CONTROL", None)
        return env


def start_server(ws, devices, rate):
    env = {
        "VALKOR_TESTDEVICE_DEVICES": json.dumps([{"serial": "D%d" % i, "rates": [rate]} for i in range(devices)]),
        "VALKOR_TESTDEVICE_TONE_HZ": "11000",
        "VALKOR_TESTDEVICE_TONE_AMPLITUDE": "0.1",
        "VALKOR_TESTDEVICE_NOISE_AMPLITUDE": "0.0001",
    }
    run = QuietValkor(ws, plugins=PLUGINS, env=env, args=())
    run.start()
    if not run.wait_listening(120):
        raise RuntimeError("not listening: %r" % run.stderr())
    return run


def stream(run, serial, fps=25):
    time.sleep(0.15)  # a fresh device list
    client = QuietClient(run.port)
    client.send_text("start:%s,0;" % serial)
    if not client.wait_text("state;", 60):
        raise RuntimeError("no start for %s: %r" % (serial, client.texts()))
    client.send_text("use_codec:Opus;fps:%d;spectr:2048;mod:4;filter:300,3000;" % fps)
    return client


def settle(seconds):
    time.sleep(seconds)


def idle_cpu(pid, seconds=10.0):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


class StalledReader:
    """Starts a device with the fastest, largest spectrum and then reads nothing."""

    def __init__(self, port, serial):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        helper = WsClient.__new__(WsClient)
        self.sock.sendall(helper.handshake_request())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        for text in ("start:%s,0;" % serial, "fps:60;spectr:16384;"):
            self._text(text)

    def _text(self, text):
        payload = text.encode()
        key = os.urandom(4)
        body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + key + body)

    def close(self):
        self.sock.close()


def figures(args):
    ws = Workspace()
    run = start_server(ws, devices=6, rate=192000)
    pid = run.process.pid
    try:
        # The engines' FFT plans are timed on a background thread in the first seconds.
        settle(8)
        cold = rss(pid)
        cold_anon, cold_file = rss_parts(pid)
        print("idle: rss %.1f MiB, %d threads, %d descriptors" % (mib(cold), threads(pid), descriptors(pid)))
        print("idle cpu with nobody connected: %.4f cores (10 s)" % idle_cpu(pid))
        # What the first stream pays once for the whole process stays: library code
        # paged in, FFT plans, the worker thread. A device used only here warms up.
        warm = stream(run, "D5")
        settle(3)
        warm.close()
        warm.shutdown()
        settle(3)
        idle = rss(pid)
        print("idle after one stream (warm): rss %.1f MiB (%+.1f MiB once for the process)"
              % (mib(idle), mib(idle - cold)))

        # Started clients at 192 kHz: the first also pays for what every engine shares
        # (FFT plans, the codec library); the second is what one more client costs.
        before = rss(pid)
        one = stream(run, "D0")
        settle(5)
        first = rss(pid)
        extra = stream(run, "D4")
        settle(5)
        print("started clients at 192 kHz: first +%.1f MiB, second +%.1f MiB"
              % (mib(first - before), mib(rss(pid) - first)))
        extra.close()
        extra.shutdown()

        # A settings flood on D1 while D2's client asks for the codec list.
        flooder = stream(run, "D1")
        asker = stream(run, "D2")
        stop = threading.Event()

        def flood():
            f = 7000000
            while not stop.is_set():
                f += 1
                flooder.send_text("".join("osc:%d;" % (f + i) for i in range(50)))

        thread = threading.Thread(target=flood, daemon=True)
        thread.start()
        settle(2)
        delays = []
        for _ in range(20):
            count = len([t for t in asker.texts() if t.startswith("codec:NoCodec")])
            sent = time.monotonic()
            asker.send_text("codecs;")
            asker.wait(lambda c: len([t for t in c.texts() if t.startswith("codec:NoCodec")]) > count, 5)
            delays.append((time.monotonic() - sent) * 1000.0)
            time.sleep(0.2)
        stop.set()
        thread.join()
        delays.sort()
        print("command answered during a settings flood: median %.1f ms, worst %.1f ms (20 commands)"
              % (delays[len(delays) // 2], delays[-1]))
        for client in (flooder, asker):
            client.close()
            client.shutdown()

        # A client that stops reading.
        stalled = StalledReader(run.port, "D3")
        samples = []
        for second in range(30):
            time.sleep(1)
            samples.append(mib(rss(pid)))
        print("rss with one stalled client, every 5 s: " + ", ".join("%.1f" % v for v in samples[::5])
              + " MiB (growth over the last 20 s: %+.1f MiB)" % (samples[-1] - samples[9]))
        stalled.close()
        one.close()
        one.shutdown()

        # Every client gone.
        settle(5)
        back = rss(pid)
        print("after every client left (5 more devices streamed): rss %.1f MiB (%+.1f %% of warm idle,"
              " %+.1f %% of cold idle), %d threads, %d descriptors"
              % (mib(back), 100.0 * (back - idle) / idle, 100.0 * (back - cold) / cold, threads(pid),
                 descriptors(pid)))
        back_anon, back_file = rss_parts(pid)
        print("  of which heaps and stacks %.1f MiB (%+.1f MiB from cold idle), code and files paged in %.1f MiB (%+.1f MiB)"
              % (mib(back_anon), mib(back_anon - cold_anon), mib(back_file), mib(back_file - cold_file)))
        print("idle cpu after the clients: %.4f cores (10 s)" % idle_cpu(pid))
    finally:
        run.kill()
        ws.cleanup()


def soak(args):
    ws = Workspace()
    run = start_server(ws, devices=4, rate=48000)
    pid = run.process.pid
    rng = random.Random(args.seed)
    try:
        # The worker threads stay once made: open them all before the baseline, and
        # let every engine stream once.
        warm = [stream(run, "D%d" % i) for i in range(4)]
        warm += [QuietClient(run.port) for _ in range(os.cpu_count() or 1)]
        settle(2)
        for client in warm:
            client.close()
            client.shutdown()
        settle(3)
        start = (rss(pid), descriptors(pid), threads(pid))
        print("start: rss %.1f MiB, %d descriptors, %d threads" % (mib(start[0]), start[1], start[2]), flush=True)
        streamers = [stream(run, "D%d" % i) for i in range(4)]
        # args.clients simulated clients; each step one of them, at random, connects
        # when it is not connected and closes when it is.
        slots = [None] * args.clients
        opened = refused = closed = 0
        deadline = time.monotonic() + args.minutes * 60.0
        next_report = time.monotonic() + 60.0
        while time.monotonic() < deadline:
            slot = rng.randrange(len(slots))
            client = slots[slot]
            if client is not None:
                if rng.random() < 0.5:
                    client.close()
                client.shutdown()
                slots[slot] = None
                closed += 1
            else:
                try:
                    client = QuietClient(run.port, timeout=5)
                    if rng.random() < 0.5:
                        client.send_text("devices;codecs;")
                    slots[slot] = client
                    opened += 1
                except (OSError, ConnectionError):
                    refused += 1
            time.sleep(rng.uniform(0.0, 0.02))
            if time.monotonic() >= next_report:
                next_report += 60.0
                print("  %4.0f s: %d open, rss %.1f MiB, %d descriptors, %d threads, streamed frames %s"
                      % (args.minutes * 60.0 - (deadline - time.monotonic()), len([c for c in slots if c]), mib(rss(pid)),
                         descriptors(pid), threads(pid), [s.binary_count for s in streamers]), flush=True)
        churn = [c for c in slots if c]
        for client in churn:
            client.shutdown()
        silent = [s for s in streamers if s.eof]
        for client in streamers:
            client.close()
            client.shutdown()
        settle(5)
        end = (rss(pid), descriptors(pid), threads(pid))
        print("connections opened %d, closed %d, refused %d; streamers ended early: %d"
              % (opened, closed + len(churn), refused, len(silent)))
        print("end: rss %.1f MiB (%+.1f %%), %d descriptors, %d threads"
              % (mib(end[0]), 100.0 * (end[0] - start[0]) / start[0], end[1], end[2]))
    finally:
        run.kill()
        ws.cleanup()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    sub.add_parser("figures")
    s = sub.add_parser("soak")
    s.add_argument("--minutes", type=float, default=10.0)
    s.add_argument("--clients", type=int, default=100)
    s.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    {"figures": figures, "soak": soak}[args.mode](args)


if __name__ == "__main__":
    main()
