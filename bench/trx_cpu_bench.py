#!/usr/bin/python3
"""CPU of the server while one simulated transceiver streams at its highest rate to one
client: the real program with its real plug-ins, the simulator in the test LAN, one
WebSocket client receiving audio (upper sideband, 1 kHz tone). The program's user and
system time is read from /proc/<pid>/stat over the measuring window.

Needs root in a private network namespace, for example:
    tests/e2e/isolated.sh bench/trx_cpu_bench.py build
Arguments: the build folder (default build), the model (Pimbrel, Tessmor or Halvar)
and the window in seconds (default 30).
"""
import os
import sys
import tempfile
import time

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tests", "sim"))

from valkorsim.testlan import TestLan  # noqa: E402

RECEIVE = "mod:4;filter:300,3000;heterodyne:0;agc_mode:0;agc_gain:0;osc:7100000;"
HIGHEST_RATE = 3


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else "build")
    model = argv[2] if len(argv) > 2 else "Pimbrel"
    window = float(argv[3]) if len(argv) > 3 else 30.0
    os.environ.setdefault("VALKOR_BIN_DIR", os.path.join(build, "bin"))
    os.environ.setdefault("VALKOR_TEST_PLUGIN_DIR", os.path.join(build, "testplugins"))
    os.environ.setdefault("XDG_CONFIG_HOME", tempfile.mkdtemp())
    os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp())
    import test_transceivers as trx  # noqa: E402
    from valkorharness import Valkor, Workspace, WsClient  # noqa: E402

    reason = TestLan.skip_reason()
    if reason:
        sys.exit(reason)
    index = [d["model"] for d in trx.DEVICES].index(model)
    device = trx.DEVICES[index]
    ws = Workspace()
    lan = TestLan(devices=len(trx.DEVICES)).up()
    sim = run = client = None
    try:
        sim = trx.Simulator(lan, ("--stream", "--stream-level", "-60", "--stream-tone", "1000"))
        run = Valkor(ws, plugins=trx.PLUGINS, env={"VALKOR_TESTDEVICE_DEVICES": "[]"}).start()
        deadline = time.monotonic() + 60
        while not run.is_listening():
            if time.monotonic() > deadline:
                sys.exit("the program did not listen: %r" % run.stderr())
            time.sleep(0.1)
        time.sleep(0.2)  # past the start-up search: the client's connection searches again
        client = WsClient(run.port)
        client.send_text("start:%s,%d;" % (device["serial"], HIGHEST_RATE))
        if not client.wait_text("state;", 30):
            sys.exit("no start answer: %r" % client.texts())
        client.send_text(RECEIVE)
        time.sleep(3.0)  # settled: filters planned, buffers filled
        before = sim.command(cmd="stream", device=index)["stats"]
        frames_before = len(client.messages("binary"))
        start_cpu, start = cpu_seconds(run.process.pid), time.monotonic()
        time.sleep(window)
        used, elapsed = cpu_seconds(run.process.pid) - start_cpu, time.monotonic() - start
        after = sim.command(cmd="stream", device=index)["stats"]
        frames = len(client.messages("binary")) - frames_before
        rate = device["rates"].split(",")[HIGHEST_RATE]
        print("server CPU, one %s streaming at %s Hz to one client, %.1f s window" % (model, rate, elapsed))
        print("  %.1f %% of one core (%.2f s user+system)" % (100.0 * used / elapsed, used))
        print("  device packets sent %d, answered %d; client frames %d"
              % (after["rx_sent"] - before["rx_sent"], after["rx_answers"] - before["rx_answers"], frames))
        print("  load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    finally:
        if client:
            client.shutdown()
        if run:
            run.kill()
        if sim:
            sim.close()
        lan.down()
        ws.cleanup()


if __name__ == "__main__":
    main(sys.argv)
