#!/usr/bin/python3
"""Device search timing in the test LAN: three simulated transceivers (one of each
model) answer; the three searches run at once, as the host starts them, and the time
from starting a search to its result arriving in the caller's event loop is measured.
The host reads the results 500 ms after it started the searches.

Needs root in a private network namespace, for example:
    unshare --net sh -c 'ip link set lo up && bench/discovery_bench.py build/tests/searchprobe'
"""
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
from valkorsim.testlan import TestLan, device_address  # noqa: E402

ROUNDS = 20
MODELS = ("Pimbrel", "Tessmor", "Halvar")


def main(argv):
    probe = argv[1] if len(argv) > 1 else "build/tests/searchprobe"
    reason = TestLan.skip_reason()
    if reason:
        sys.exit(reason)
    devices = [dict(model=m, address=device_address(i), number=i + 1) for i, m in enumerate(MODELS)]
    with TestLan(devices=len(devices)) as lan:
        sim = lan.popen_radio([sys.executable, "-m", "valkorsim.discovery", json.dumps(devices)],
                              stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=sys.path[0]))
        try:
            assert sim.stdout.readline().strip() == "ready"
            times = {m: [] for m in MODELS}
            for _ in range(ROUNDS):
                out = subprocess.run([probe] + list(MODELS), capture_output=True, text=True, check=True)
                for line in out.stdout.splitlines():
                    result = json.loads(line)
                    if len(result["records"]) != 1:
                        sys.exit("a search missed its device: %s" % line)
                    times[result["model"]].append(result["ms"])
        finally:
            sim.terminate()
            sim.wait()
    every = [t for v in times.values() for t in v]
    print("device search, 3 simulated transceivers, %d rounds of 3 concurrent searches" % ROUNDS)
    for model, values in times.items():
        print("  %-8s median %6.1f ms  max %6.1f ms" % (model, statistics.median(values), max(values)))
    print("  all      median %6.1f ms  max %6.1f ms  (target below 350 ms)" % (statistics.median(every), max(every)))


if __name__ == "__main__":
    main(sys.argv)
