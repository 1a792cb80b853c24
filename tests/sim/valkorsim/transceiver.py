"""Simulated transceivers (Pimbrel, Tessmor, Halvar) as seen from the device's side.

One `Transceiver` object per simulated device, each with its own UDP socket on its own
address and control port; a `Simulator` runs any number of them in one thread. Every
datagram in and out is recorded, and answer faults can be switched on per device.

Written from the device's view of the protocol, apart from the drivers: its own
encoders and decoders, CRC-32 from zlib.

Hooks for other modules:
- `Transceiver.stream`: an object with `start(device, rate_id, receivers, address,
  port)` and `stop(device)`, called when the start-stream / stop-stream commands arrive
  (address and port: where the stream goes, the driver's address and control port + 1).
- `Transceiver.boot`: an object with `handle(device, request) -> bytes or None`, given
  every request while the device is in boot-loader mode (`device.boot_mode`) or carries
  the boot-loader id; `None` means no answer.
- `Transceiver.discovery_record()`: model id byte, serial, address, port, busy flag.
- `Transceiver.handlers`: code -> callable(device, request) -> (status_ok, payload) to
  add or replace commands.
"""

import heapq
import os
import selectors
import socket
import struct
import threading
import time
import zlib

from . import netguard

HEADER = 18
MARKER = 0xFF

# Command codes by revision (device side).
CODES_A = {
    "startStream": 0x01, "stopStream": 0x02, "setPreamp": 0x04, "setTrxMode": 0x05,
    "setExtCtrl": 0x06, "setRxFrequency": 0x07, "setTxFrequency": 0x08,
    "readRootCalibrations": 0x0C, "setDrive": 0x0F, "setMonEnable": 0x10,
    "setMonVolume": 0x11, "getInfo": 0x12, "setLpf": 0x13, "goToBoot": 0x14,
    "setExternalReference": 0x15, "setCwParam": 0x16, "setKeyer": 0x19, "setPa": 0x1A,
    "setToneMode": 0x1B,
}
CODES_B = {
    "startStream": 0x01, "stopStream": 0x02, "setPreamp": 0x05, "setTrxMode": 0x06,
    "setExtCtrl": 0x07, "setRxFrequency": 0x08, "setTxFrequency": 0x09,
    "readRootCalibrations": 0x0E, "setAntInput": 0x1E, "setAntOutput": 0x15,
    "setDrive": 0x17, "setMonEnable": 0x18, "setMonVolume": 0x19, "getInfo": 0x1A,
    "setLpf": 0x1B, "goToBoot": 0x1C, "setExternalReference": 0x1D, "setCwParam": 0x20,
    "setKeyer": 0x23, "setPa": 0x24, "setToneMode": 0x25,
}


class Model:
    def __init__(self, name, revision, device_id, boot_id, serial_prefix, firmware, model_id):
        self.name = name
        self.revision = revision
        self.device_id = device_id
        self.boot_id = boot_id
        self.serial_prefix = serial_prefix
        self.firmware = firmware  # (major, minor) that needs no update
        self.model_id = model_id  # the id byte discovery uses
        self.codes = CODES_A if revision == "A" else CODES_B
        self.names = {code: name for name, code in self.codes.items()}
        # Status word of a success and a failure answer.
        self.ok = 0 if revision == "A" else 1
        self.failure = 5 if revision == "A" else 0
        self.calibration_block = 316 if revision == "A" else 464


MODELS = {
    "Pimbrel": Model("Pimbrel", "A", 0x03, 0x33, "KRV03", (5, 0), 0x03),
    "Tessmor": Model("Tessmor", "B", 0x32, 0x31, "KRV06", (52, 8), 0x32),
    "Halvar": Model("Halvar", "B", 0x01, 0x00, "KRV05", (33, 8), 0x01),
}

FAULT_KINDS = ("lose", "drop", "delay", "duplicate", "corrupt", "truncate", "wrong_address", "fail", "recode")


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def arrival_time(ancillary):
    """The kernel receive time (SO_TIMESTAMPNS) of a datagram, else None."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            seconds, nanoseconds = struct.unpack_from("@qq", data)
            return seconds + nanoseconds * 1e-9
    return None


def pack_header(dev_id, code, length, arg, status, check=0):
    return struct.pack("<BBHHIII", dev_id, MARKER, code, length, arg, status, check)


def unpack_header(data):
    dev_id, marker, code, length, arg, status, check = struct.unpack_from("<BBHHIII", data)
    return {"id": dev_id, "marker": marker, "code": code, "length": length, "arg": arg,
            "status": status, "check": check}


def request_crc_ok(data):
    """Revision A: the CRC-32 of the request with bytes 14-17 zeroed sits in 14-17."""
    zeroed = data[:14] + b"\0\0\0\0" + data[18:]
    return zlib.crc32(zeroed) & 0xFFFFFFFF == struct.unpack_from("<I", data, 14)[0]


class Fault:
    """One fault: `kind`, limited to `codes` (None: all), letting the first `skip`
    matching datagrams pass, then applied `count` times (None: without end); `value`
    as the kind needs it (seconds of delay, extra copies, truncated length, byte index
    to flip, sender address, new code). "lose" loses the request itself (the device
    never executes it); every other kind acts on the answer."""

    def __init__(self, kind, codes=None, count=None, value=None, skip=0):
        if kind not in FAULT_KINDS:
            raise ValueError("unknown fault %r" % kind)
        self.kind = kind
        self.codes = set(codes) if codes else None
        self.count = count
        self.value = value
        self.skip = int(skip or 0)

    def applies(self, code):
        if self.codes is not None and code not in self.codes:
            return False
        if self.skip > 0:
            self.skip -= 1
            return False
        return self.count is None or self.count > 0

    def use(self):
        if self.count is not None:
            self.count -= 1


class Transceiver:
    def __init__(self, model, address="127.0.0.2", port=50001, serial=None, number=1):
        if isinstance(model, str):
            model = MODELS[model]
        netguard.check_bind(address)
        self.model = model
        self.address = address
        self.port = port
        self.serial = serial or "%s%07d" % (model.serial_prefix, number)
        self.busy = False
        self.boot_mode = False
        self.stream = None
        self.boot = None
        self.handlers = {}
        self.faults = []
        self.log = []  # (wall-clock time, direction "in"/"out", peer (addr, port), bytes)
        self.bad_requests = 0
        self.peer = None  # where the last request came from
        self.firmware = model.firmware
        self.family = 2
        self.status_bits = 0x1 | 0x2 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x800
        self.number = number
        self.calibration = [12.5, 2.0] if model.revision == "A" else [
            31.0, 21.0, 16.0, 2.0, 36.0, 23.0, 19.0, 6.0, -20.0, -20.0, -24.0, -24.0]
        self.calibration_crc_error = False
        self.state = {"streaming": False, "rx_freq": [0, 0], "tx_freq": 0, "preamp": 0,
                      "lna": False, "trx": 0, "tone": 0, "mon": 0, "mon_volume": 0,
                      "drive": 0, "lpf": 0, "pa": 0, "ext_ref": 0, "ext_ctrl": None,
                      "cw": None, "keyer": 0, "ant_input": None, "ant_output": None,
                      "rate": None, "receivers": None}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # The kernel's arrival time, so a busy simulator does not skew the log.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((address, port))
        self.sock.setblocking(False)
        self._others = {}  # sockets of other addresses for wrong-address answers
        self.simulator = None

    # ---- hooks and knobs ----
    def discovery_record(self):
        return {"model_id": self.model.model_id, "serial": self.serial, "address": self.address,
                "port": self.port, "busy": self.busy}

    def add_fault(self, kind, codes=None, count=None, value=None, skip=0):
        self.faults.append(Fault(kind, codes, count, value, skip))

    def clear_faults(self):
        self.faults = []

    def received(self):
        return [(t, data) for t, d, _, data in self.log if d == "in"]

    # ---- datagram path ----
    def send(self, data, to, source=None):
        """Sends raw bytes to `to` from this device's socket, or from `source` (an
        address of the same host) when given."""
        netguard.check_send(to[0])
        sock = self.sock
        if source and source != self.address:
            sock = self._other_socket(source)
        self.log.append((time.time(), "out", to, bytes(data)))
        try:
            sock.sendto(data, to)
        except OSError:
            pass

    def _other_socket(self, source):
        if source not in self._others:
            netguard.check_bind(source)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((source, 0))
            self._others[source] = s
        return self._others[source]

    def on_datagram(self, data, peer, arrival=None):
        self.log.append((arrival or time.time(), "in", peer, bytes(data)))
        if len(data) < HEADER:
            self.bad_requests += 1
            return
        head = unpack_header(data)
        # Boot-loader writes are padded beyond their length field: the loader checks them.
        if self.boot and head["marker"] == MARKER and (self.boot_mode or head["id"] == self.model.boot_id):
            self.peer = peer
            answer = self.boot.handle(self, data)
            if answer is not None:
                self._answer(head["code"], answer, peer)
            return
        if head["marker"] != MARKER or head["length"] != len(data) - HEADER:
            self.bad_requests += 1
            return
        self.peer = peer
        if head["id"] != self.model.device_id:
            self.bad_requests += 1
            return
        if self.model.revision == "A" and not request_crc_ok(data):
            self.bad_requests += 1
            return
        for fault in self.faults:
            if fault.kind == "lose" and fault.applies(head["code"]):
                fault.use()
                return
        ok, payload = self.execute(head, data[HEADER:], peer)
        status = self.model.ok if ok else self.model.failure
        self._answer(head["code"], self.encode_answer(head, status, payload), peer)

    def encode_answer(self, head, status, payload=b""):
        dev_id = head["id"]
        answer = bytearray(pack_header(dev_id, head["code"], len(payload), head["arg"], status) + payload)
        if self.model.revision == "A":
            struct.pack_into("<I", answer, 14, zlib.crc32(bytes(answer)) & 0xFFFFFFFF)
        return bytes(answer)

    def _answer(self, code, answer, peer):
        copies, delay, source = 1, 0.0, None
        answer = bytearray(answer)
        for fault in self.faults:
            if fault.kind == "lose" or not fault.applies(code):
                continue
            fault.use()
            kind, value = fault.kind, fault.value
            if kind == "drop":
                return
            if kind == "delay":
                delay += float(value or 0.05)
            elif kind == "duplicate":
                copies += int(value or 1)
            elif kind == "corrupt":
                index = 1 if value is None else int(value)
                if index < len(answer):
                    answer[index] ^= 0xFF
            elif kind == "truncate":
                answer = answer[:int(value or 0)]
            elif kind == "wrong_address":
                source = value
            elif kind == "fail":
                if len(answer) >= 14:
                    struct.pack_into("<I", answer, 10, self.model.failure)
            elif kind == "recode":
                if len(answer) >= 4:
                    struct.pack_into("<H", answer, 2, int(value))
        for _ in range(copies):
            if delay > 0 and self.simulator:
                self.simulator.later(delay, lambda a=bytes(answer): self.send(a, peer, source))
            else:
                self.send(bytes(answer), peer, source)

    # ---- the commands ----
    def execute(self, head, payload, peer):
        code = head["code"]
        if code in self.handlers:
            return self.handlers[code](self, {"head": head, "payload": payload, "peer": peer})
        name = self.model.names.get(code)
        if name is None:
            return False, b""
        st = self.state

        def u32(offset=0):
            return struct.unpack_from("<I", payload, offset)[0] if len(payload) >= offset + 4 else None

        if name == "startStream":
            return self._start_stream(payload, peer)
        if name == "stopStream":
            if self.stream and st["streaming"]:
                self.stream.stop(self)
            st["streaming"] = False
            return True, b""
        if name in ("setRxFrequency", "setTxFrequency"):
            if len(payload) != 8:
                return False, b""
            value = struct.unpack("<Q", payload)[0]
            if name == "setTxFrequency":
                st["tx_freq"] = value
            elif head["arg"] < 2:
                st["rx_freq"][head["arg"]] = value
            else:
                return False, b""
            return True, b""
        if name == "readRootCalibrations":
            return True, self.calibration_payload()
        if name == "getInfo":
            return True, self.info_record()
        if name == "goToBoot":
            self.boot_mode = True
            return True, b""
        if name == "setExtCtrl":
            st["ext_ctrl"] = payload.hex() if self.model.revision == "B" else u32()
            return True, b""
        if name == "setCwParam":
            if len(payload) != 36:
                return False, b""
            st["cw"] = list(struct.unpack("<9I", payload))
            return True, b""
        if name == "setToneMode" and len(payload) == 0:
            return True, struct.pack("<I", st["tone"])
        if name in ("setAntInput", "setAntOutput"):
            st["ant_input" if name == "setAntInput" else "ant_output"] = u32()
            return True, b""
        value = u32()
        if value is None:
            return False, b""
        field = {"setPreamp": "preamp", "setTrxMode": "trx", "setDrive": "drive",
                 "setMonEnable": "mon", "setMonVolume": "mon_volume", "setLpf": "lpf",
                 "setExternalReference": "ext_ref", "setKeyer": "keyer", "setPa": "pa",
                 "setToneMode": "tone"}[name]
        if field == "preamp":
            st["lna"] = bool(value & 0x80)
            value &= 0x7F
        st[field] = value
        return True, b""

    def _start_stream(self, payload, peer):
        st = self.state
        if self.model.revision == "A":
            if len(payload) != 12:
                return False, b""
            receivers, rate = payload[0], payload[1]
        else:
            if len(payload) != 50:
                return False, b""
            receivers = struct.unpack_from("<H", payload, 36)[0]
            rate = struct.unpack_from("<H", payload, 38)[0]  # the decimation equals the rate id
        st.update(streaming=True, rate=rate, receivers=receivers)
        if self.stream:
            self.stream.start(self, rate, receivers, peer[0], peer[1] + 1)
        return True, b""

    def calibration_payload(self):
        size = self.model.calibration_block
        values = self.calibration
        block = struct.pack("<%dd" % len(values), *values)
        block += bytes(range(len(block) % 256, 256)) * 2  # filler the driver must not read
        block = block[:size].ljust(size, b"\0")
        crc = zlib.crc32(block) & 0xFFFFFFFF
        if self.calibration_crc_error:
            crc ^= 0x1
        return struct.pack("<I", crc) + block

    def info_record(self):
        major, minor = self.firmware
        return struct.pack("<HHHH16sII", 0, self.family, major, minor, bytes(16),
                           self.status_bits, self.number)

    def close(self):
        self.sock.close()
        for s in self._others.values():
            s.close()


class Simulator:
    """Runs devices in one thread: their sockets, delayed answers and any extra
    sockets other modules register (`add_socket`)."""

    def __init__(self):
        self.devices = []
        self.lock = threading.RLock()
        self._selector = selectors.DefaultSelector()
        self._timers = []
        self._seq = 0
        self._stop = False
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        self._selector.register(self._wake_r, selectors.EVENT_READ, None)
        self._thread = None

    def add(self, device):
        with self.lock:
            device.simulator = self
            self.devices.append(device)
            self._selector.register(device.sock, selectors.EVENT_READ,
                                    lambda: self._read(device))
        return device

    def add_socket(self, sock, callback):
        """Calls `callback()` in the simulator thread whenever `sock` is readable."""
        self._selector.register(sock, selectors.EVENT_READ, callback)

    def later(self, delay, action):
        with self.lock:
            self._seq += 1
            heapq.heappush(self._timers, (time.monotonic() + delay, self._seq, action))
        os.write(self._wake_w, b"x")

    def drain(self, device):
        """Handles every datagram already waiting at the device's socket, now."""
        self._read(device)

    def _read(self, device):
        while True:
            try:
                data, ancillary, _, peer = device.sock.recvmsg(65536, 64)
            except (BlockingIOError, OSError):
                return
            with self.lock:
                device.on_datagram(data, peer, arrival_time(ancillary))

    def run(self):
        while not self._stop:
            with self.lock:
                now = time.monotonic()
                due = []
                while self._timers and self._timers[0][0] <= now:
                    due.append(heapq.heappop(self._timers)[2])
                timeout = self._timers[0][0] - now if self._timers else 0.5
            for action in due:
                with self.lock:
                    action()
            for key, _ in self._selector.select(max(timeout, 0)):
                if key.data is None:
                    try:
                        os.read(self._wake_r, 4096)
                    except BlockingIOError:
                        pass
                else:
                    key.data()

    def start(self):
        self._thread = threading.Thread(target=self.run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop = True
        os.write(self._wake_w, b"x")
        if self._thread:
            self._thread.join()
        for device in self.devices:
            device.close()
