#!/usr/bin/python3
"""Real-window test: the Valkor program with the Desktop plug-in and the test device
plug-in, on an X display (run under xvfb-run, inside a private network namespace).

The program folder is assembled in a temporary directory so that the program loads
exactly these two plug-ins. The test checks that the service listens on the port the
window shows (5050 by default), that the window comes up at its size with one card per
device, and keeps the screenshot for inspection.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PORT = 5050  # the window's port box before anyone changes it
WINDOW_SIZE = (595, 500)
DEVICES = [
    {"model": "TestDevice", "serial": "RW-0001", "address": "127.0.0.2", "port": 50001},
    {"model": "TestDevice", "serial": "RW-0002", "address": "127.0.0.3", "port": 50002},
]


def fail(message, log_paths=()):
    print("FAIL:", message)
    for path in log_paths:
        if os.path.exists(path):
            print("---", path)
            with open(path, errors="replace") as f:
                print(f.read()[-4000:])
    sys.exit(1)


def wait_for_port(port, process, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def screenshot(shot, path, env):
    out = subprocess.run([shot, path], env=env, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--contract", required=True)
    parser.add_argument("--plugin", action="append", required=True)
    parser.add_argument("--shot", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        fail("no X display: run under xvfb-run")

    work = tempfile.mkdtemp(prefix="valkor-realwindow-")
    try:
        program_dir = os.path.join(work, "bin")
        os.makedirs(program_dir)
        for path in [args.program, args.contract] + args.plugin:
            shutil.copy2(path, program_dir)
        config = os.path.join(work, "config")
        runtime = os.path.join(work, "runtime")
        os.makedirs(config)
        os.makedirs(runtime, mode=0o700)

        env = dict(os.environ)
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "XDG_CONFIG_HOME": config,
            "XDG_RUNTIME_DIR": runtime,
            "VALKOR_TESTDEVICE_DEVICES": json.dumps(DEVICES),
        })
        stdout_path = os.path.join(work, "valkor.out")
        log_path = os.path.join(config, "logfile.log")
        logs = (stdout_path, log_path)
        with open(stdout_path, "w") as out:
            program = subprocess.Popen(
                [os.path.join(program_dir, os.path.basename(args.program)), "--logging"],
                env=env, stdout=out, stderr=subprocess.STDOUT, cwd=work)
        try:
            if not wait_for_port(PORT, program, 60):
                fail("the service does not listen on port %d" % PORT, logs)

            shot_path = os.path.join(args.out, "desktop_realwindow.png")
            info = None
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                info = screenshot(args.shot, shot_path, env)
                if info and info["cards"] >= len(DEVICES):
                    break
                time.sleep(0.3)
            if not info:
                fail("no screenshot", logs)
            print("screenshot:", shot_path, json.dumps(info))

            width, height = info["width"], info["height"]
            if abs(width - WINDOW_SIZE[0]) > 2 or abs(height - WINDOW_SIZE[1]) > 2:
                fail("window is %dx%d, expected %dx%d" % (width, height, *WINDOW_SIZE), logs)
            if info["colours"] < 20:
                fail("the window looks blank (%d colours)" % info["colours"], logs)
            if info["cards"] != len(DEVICES):
                fail("the window shows %d cards, expected %d" % (info["cards"], len(DEVICES)), logs)
            if program.poll() is not None:
                fail("the program ended early", logs)
        finally:
            if program.poll() is None:
                program.send_signal(signal.SIGTERM)
                try:
                    program.wait(10)
                except subprocess.TimeoutExpired:
                    program.kill()
                    program.wait()
        print("PASS")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
