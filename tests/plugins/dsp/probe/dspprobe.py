"""Runs tools/dspprobe on numpy arrays: complex128 in, complex128 out."""

import os
import subprocess
import sys

import numpy as np


def probe_path():
    path = os.environ.get("DSPPROBE")
    if not path:
        sys.exit("DSPPROBE must name the dspprobe executable")
    return path


def run(name, x=None, **params):
    args = [probe_path(), name] + ["%s=%s" % (k, v) for k, v in params.items()]
    data = b""
    if x is not None:
        x = np.asarray(x, dtype=np.complex128)
        data = np.column_stack([x.real, x.imag]).astype("<f8").tobytes()
    done = subprocess.run(args, input=data, capture_output=True, check=False, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("dspprobe %s failed (%d): %s" % (name, done.returncode, done.stderr.decode()))
    y = np.frombuffer(done.stdout, dtype="<f8").reshape(-1, 2)
    return y[:, 0] + 1j * y[:, 1]


def tone(freq, rate, n, amplitude=1.0):
    k = np.arange(n)
    return amplitude * np.exp(2j * np.pi * freq / rate * k)


def db(x):
    return 20 * np.log10(np.maximum(np.abs(x), 1e-300))


def peak_sidelobe_db(w, pad=64):
    """Highest side lobe relative to the main lobe, from a zero-padded spectrum."""
    spec = np.abs(np.fft.rfft(np.real(w), len(w) * pad))
    spec /= spec[0]
    i = 1
    while i < len(spec) - 1 and spec[i + 1] < spec[i]:
        i += 1
    return db(spec[i:].max())
