"""The main thread's worst pause while one client floods its device with transmit
requests. Not a test: run it by hand inside a private network namespace.

    tests/e2e/isolated.sh /usr/bin/python3 bench/server/load/txflood.py [--seconds 3]

For each flood ("tx:0;" 13000 times per frame, and "tx:1;tx:0;" 6500 times per frame),
once with the device started and once during a slow start of it (4 s), it prints the
requests sent, the longest main-thread pause (the test GUI's 2 ms probe timer), how late
another client's "tx:0;" on another device was answered at worst, and how much the
program grew. Environment as for the end-to-end tests: VALKOR_BIN_DIR and
VALKOR_TEST_PLUGIN_DIR (build/bin and build/testplugins by default). Loopback only.
"""
import argparse
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
os.environ.setdefault("VALKOR_BIN_DIR", os.path.join(TOP, "build", "bin"))
os.environ.setdefault("VALKOR_TEST_PLUGIN_DIR", os.path.join(TOP, "build", "testplugins"))

from valkorharness import Flooder, Valkor, Workspace, WsClient, answer_delays, rss_bytes, wait_until  # noqa: E402

DEVICES = [{"serial": "A1", "rates": [48000]}, {"serial": "B2", "type": 1, "rates": [48000]}]
FRAMES = [("tx:0;", "tx:0;" * 13000), ("tx:1;tx:0;", "tx:1;tx:0;" * 6500)]
START_WAIT_MS = 4000


def one_flood(run, other, frame, seconds, during_start):
    flooder = Flooder(run.port)
    try:
        mark = len(run.calls())
        flooder.send_text("start:B2,0;")
        wait_until(lambda: "driver:B2 start 0 1" in run.calls()[mark:], 15)
        if not during_start:
            wait_until(lambda: "state;" in flooder.kept, 15)
        before = rss_bytes(run.process.pid)
        run.command("probe start")
        measured = {}
        until = time.monotonic() + seconds + 2.0
        measuring = threading.Thread(target=lambda: measured.update(result=answer_delays(run, other, until, 0.05)))
        measuring.start()
        frames = flooder.flood(frame, seconds)
        measuring.join()
        delays, sizes = measured["result"]
        sizes.insert(0, before)
        stopped = len(run.calls())
        run.command("probe stop")
        probe = wait_until(lambda: next((line for line in run.calls()[stopped:]
                                         if line.startswith("gui probe max_ms=")), None), 5)
        pause = int(probe.split("=")[1]) if probe else -1
        return frames * frame.count(";"), pause, max(delays), (max(sizes) - sizes[0]) / 1e6
    finally:
        left = len(run.calls())
        flooder.shutdown()
        wait_until(lambda: any(line.startswith("driver:B2 stop ") for line in run.calls()[left:]), 30)
        time.sleep(0.3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    for during_start in (False, True):
        ws = Workspace()
        env = {"VALKOR_TESTDEVICE_DEVICES": json.dumps(DEVICES)}
        if during_start:
            env.update({"VALKOR_TESTDEVICE_START_WAIT": "B2", "VALKOR_TESTDEVICE_START_WAIT_MS": str(START_WAIT_MS)})
        run = Valkor(ws, env=env).start()
        try:
            if not run.wait_listening():
                sys.exit("not listening")
            time.sleep(0.15)
            other = WsClient(run.port)
            other.send_text("start:A1,0;")
            other.wait_text("state;", 15)
            for name, frame in FRAMES:
                requests, pause, worst, growth = one_flood(run, other, frame, args.seconds, during_start)
                print("%-12s %-16s %9d requests in %.1f s: main thread's worst pause %4d ms, other device "
                      "answered within %4.0f ms, program grew %5.1f MB"
                      % (name, "during a start" if during_start else "device started", requests, args.seconds,
                         pause, worst * 1000, growth), flush=True)
            other.shutdown()
        finally:
            run.kill()
            ws.cleanup()


if __name__ == "__main__":
    main()
