"""A simulated FerrowDDC receiver, written from the receiver's side of its protocol.

The receiver answers search requests (through valkorsim.discovery), takes command
requests on its control port (18-byte header: id 0x12, 0xFF, u16 code, u16 payload
length, u32 argument, u32 status, u32 zero; little-endian) and answers each with the
same header and code and status 1, and streams I/Q from the same socket:
1210-byte packets of a 10-byte header (u16 0, type 0xFFFE, data flag 1, u16
sequence shared by both receivers, u8 0, u8 receiver) and 200 samples of 24-bit
I then Q. It expects each packet back as a 10-byte acknowledgement and repeats a
packet whose acknowledgement is late.

Each receiver plays one complex tone, `tone` Hz above its tuned frequency, at
`level` of full scale (a tenth of that with the attenuator on).

Fault knobs: loss (probability that a packet's first transmission is lost),
duplicate (probability that a packet goes out twice), reorder (probability that a
packet swaps places with the next one), short (probability of an extra truncated
sample packet), oversize (the same, too long), foreign (stray datagrams per second
from `foreign_address`), silent (command codes never answered), status (the
status word of every answer), bad_crc and short_calibration (a broken calibration
answer), repeat_ms (how long an acknowledgement may take before the packet is
repeated) and burst(n) (the next n packets are lost).

Run as a program (see tools/sim/ferrow-sim):
    python3 -m valkorsim.ferrow '<json object of knobs>'
It prints "ready", then serves until terminated; the line "stats" on standard
input prints the counters as one JSON line, "burst N" loses the next N packets.
"""
import json
import math
import random
import select
import socket
import struct
import sys
import threading
import time
import zlib

from . import discovery, netguard

DEVICE_ID = 0x12
HEADER = struct.Struct("<BBHHIII")
SAMPLES = 200
PACKET = 10 + SAMPLES * 6
RATES = (39062.5, 78125.0, 156250.0, 312500.0)
FULL_SCALE = 8388607

CMD_START, CMD_STOP, CMD_PREAMP, CMD_EXT, CMD_FREQ = 0x01, 0x02, 0x05, 0x07, 0x08
CMD_CAL, CMD_INFO, CMD_LPF, CMD_FRONT = 0x0E, 0x1A, 0x1B, 0x29
TYPE_SAMPLES = 0xFFFE

# Blocks of precomputed tone, so the stream costs little per packet.
TABLE_PACKETS = 500


def pack24(values):
    out = bytearray(len(values) * 3)
    for i, v in enumerate(values):
        v &= 0xFFFFFF
        out[3 * i] = v & 0xFF
        out[3 * i + 1] = (v >> 8) & 0xFF
        out[3 * i + 2] = v >> 16
    return bytes(out)


def tone_table(rate, tone, level):
    """Payloads of TABLE_PACKETS packets of one continuous tone; the tone is moved
    to the nearest frequency that repeats after the table."""
    n = TABLE_PACKETS * SAMPLES
    cycles = round(tone * n / rate)
    try:
        import numpy as np
        t = np.arange(n)
        phase = 2 * np.pi * cycles * t / n
        i = np.round(level * FULL_SCALE * np.cos(phase)).astype("<i4")
        q = np.round(level * FULL_SCALE * np.sin(phase)).astype("<i4")
        iq = np.empty((n, 2), dtype="<i4")
        iq[:, 0] = i
        iq[:, 1] = q
        raw = iq.view(np.uint8).reshape(n, 2, 4)[:, :, :3].tobytes()
    except ImportError:  # slower, same bytes
        values = []
        for k in range(n):
            phase = 2 * math.pi * cycles * k / n
            values += [round(level * FULL_SCALE * math.cos(phase)), round(level * FULL_SCALE * math.sin(phase))]
        raw = pack24(values)
    size = SAMPLES * 6
    return [raw[k * size:(k + 1) * size] for k in range(TABLE_PACKETS)], cycles * rate / n


class Receiver:
    def __init__(self, address, port=discovery.SEARCH_PORT, number=1, code1=0, code2=5, busy=False,
                 levels=(-1.5, 2.0, 0, 0, 0, 0, 0, 0), frequency_coefficient=1.0, tone=(12000.0, -7000.0),
                 level=0.25, loss=0.0, duplicate=0.0, reorder=0.0, short=0.0, oversize=0.0, foreign=0.0,
                 foreign_address=None, silent=(), status=1, bad_crc=False, short_calibration=False,
                 repeat_ms=40.0, repeats=3, seed=1, listen=None):
        netguard.check_bind(address)
        self.address = address
        self.port = port
        self.number, self.code1, self.code2 = number, code1, code2
        self.levels = list(levels)
        self.frequency_coefficient = frequency_coefficient
        self.tone = list(tone)
        self.level = level
        self.loss, self.duplicate, self.reorder = loss, duplicate, reorder
        self.short, self.oversize, self.foreign = short, oversize, foreign
        self.foreign_address = foreign_address
        self.silent = set(silent)
        self.status = status
        self.bad_crc, self.short_calibration = bad_crc, short_calibration
        self.repeat_s = repeat_ms / 1000.0
        self.repeats = repeats
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        # Settings as the receiver holds them.
        self.state = {"attenuator": False, "lpf": None, "ext": None, "front_end": None,
                      "frequency": [0.0, 0.0], "rate": None, "receivers": 0}
        self.commands = []
        self.stats = {"sent": 0, "acked": 0, "repeated": 0, "missing_acks": 0, "lost": 0, "duplicated": 0,
                      "reordered": 0, "short": 0, "oversize": 0, "foreign": 0, "late_acks": 0,
                      "stray_acks": 0, "behind_ms": 0.0}
        self._burst = 0
        self._streaming = False
        self._host = None
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self._sock.bind((address, port))
        self._foreign_sock = None
        if foreign and foreign_address:
            netguard.check_bind(foreign_address)
            self._foreign_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._foreign_sock.bind((foreign_address, 0))
        self._discovery = None
        if listen:
            device = discovery.Device("FerrowDDC", address, number=number, code1=code1, code2=code2,
                                      control_port=port, busy=busy)
            self._discovery = discovery.Responder([device], listen=tuple(listen))
        self._unacked = {}  # sequence -> [packet, last send time, repeats done]
        # Every rate's tones are ready before the receiver answers anything, so a
        # Start is answered at once.
        self._tone_tables = {(rate, r): tone_table(rate, self.tone[r % len(self.tone)], self.level)
                             for rate in RATES for r in range(2)}
        self._thread = threading.Thread(target=self._run, daemon=True)

    # -- life --
    def start(self):
        if self._discovery:
            self._discovery.start()
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        if self._discovery:
            self._discovery.stop()
        self._sock.close()
        if self._foreign_sock:
            self._foreign_sock.close()

    def burst(self, n):
        with self.lock:
            self._burst += n

    def snapshot(self):
        with self.lock:
            return dict(self.stats, state=dict(self.state), commands=len(self.commands),
                        unacked=len(self._unacked))

    # -- commands --
    def _answer(self, code, argument, payload=b""):
        if code in self.silent:
            return
        data = HEADER.pack(DEVICE_ID, 0xFF, code, len(payload), argument, self.status, 0) + payload
        self._send(data, self._host)

    def _calibration(self):
        values = struct.pack("<9d", *(self.levels + [self.frequency_coefficient]))
        crc = zlib.crc32(values) ^ (1 if self.bad_crc else 0)
        payload = struct.pack("<I", crc) + values
        return payload[:40] if self.short_calibration else payload

    def _information(self):
        record = bytearray(36)
        record[0:12] = b"FERROW-SIM\x00\x01"
        struct.pack_into("<I", record, 16, 0x00010002)
        struct.pack_into("<I", record, 20, self.number)
        record[24], record[25] = self.code1, self.code2
        record[28:36] = b"ddc-rx-2"
        return bytes(record)

    def _command(self, data, source):
        if len(data) < HEADER.size or data[0] != DEVICE_ID or data[1] != 0xFF:
            return
        _, _, code, length, argument, _, _ = HEADER.unpack_from(data)
        payload = data[HEADER.size:HEADER.size + length]
        self._host = source
        with self.lock:
            self.commands.append((code, argument, payload))
            if code == CMD_START and len(payload) >= 50:
                receivers = struct.unpack_from("<H", payload, 36)[0]
                decimation = struct.unpack_from("<H", payload, 38)[0]
                rate = RATES[decimation] if decimation < len(RATES) else None
                receivers = max(1, min(2, receivers))
                # A repeated Start (its answer was late) leaves a running stream alone.
                if not (self._streaming and rate == self.state["rate"] and receivers == self.state["receivers"]):
                    self.state["rate"] = rate
                    self.state["receivers"] = receivers
                    self._start_stream()
            elif code == CMD_STOP:
                self._streaming = False
                self._unacked.clear()
            elif code == CMD_PREAMP and len(payload) >= 4:
                self.state["attenuator"] = struct.unpack_from("<I", payload)[0] == 0
            elif code == CMD_FREQ and len(payload) >= 8 and argument < 2:
                self.state["frequency"][argument] = struct.unpack_from("<Q", payload)[0] / 10.0
            elif code == CMD_LPF and len(payload) >= 4:
                self.state["lpf"] = struct.unpack_from("<I", payload)[0] != 0
            elif code == CMD_EXT and len(payload) >= 4:
                self.state["ext"] = struct.unpack_from("<I", payload)[0]
            elif code == CMD_FRONT and len(payload) >= 4:
                self.state["front_end"] = struct.unpack_from("<I", payload)[0]
        if code == CMD_CAL:
            self._answer(code, argument, self._calibration())
        elif code == CMD_INFO:
            self._answer(code, argument, self._information())
        else:
            self._answer(code, argument)

    # -- stream --
    def _start_stream(self):
        rate = self.state["rate"]
        if rate is None:
            return
        self._tables = []
        self.tones = []
        for r in range(self.state["receivers"]):
            table, exact = self._tone_tables[(rate, r)]
            self._tables.append(table)
            self.tones.append(exact)
        self._attenuated = None
        self._sequence = 0
        self._block = 0
        self._t0 = time.monotonic()
        self._unacked.clear()
        self._held = None
        self._streaming = True

    def _payload(self, receiver, block):
        payload = self._tables[receiver][block % TABLE_PACKETS]
        if self.state["attenuator"]:
            # The attenuator takes 20 dB off the input.
            key = (receiver, block % TABLE_PACKETS)
            if self._attenuated is None:
                self._attenuated = {}
            if key not in self._attenuated:
                values = []
                for k in range(0, len(payload), 3):
                    v = payload[k] | (payload[k + 1] << 8) | (payload[k + 2] << 16)
                    v -= (1 << 24) if v & 0x800000 else 0
                    values.append(int(round(v / 10.0)))
                self._attenuated[key] = pack24(values)
            payload = self._attenuated[key]
        return payload

    def _due_packets(self, now):
        rate = self.state["rate"]
        blocks = int((now - self._t0) * rate / SAMPLES)
        behind = (blocks - self._block) * SAMPLES / rate * 1000.0
        self.stats["behind_ms"] = max(self.stats["behind_ms"], behind)
        out = []
        while self._block < blocks and len(out) < 64:
            for r in range(self.state["receivers"]):
                header = struct.pack("<HHHHBB", 0, TYPE_SAMPLES, 1, self._sequence, 0, r)
                out.append((self._sequence, header + self._payload(r, self._block)))
                self._sequence = (self._sequence + 1) & 0xFFFF
            self._block += 1
        return out

    def _transmit(self, now):
        for sequence, packet in self._due_packets(now):
            self.stats["sent"] += 1
            self._unacked[sequence] = [packet, now, 0]
            if self._burst > 0:
                self._burst -= 1
                self.stats["lost"] += 1
                continue
            if self.loss and self.random.random() < self.loss:
                self.stats["lost"] += 1
                continue
            if self.short and self.random.random() < self.short:
                self.stats["short"] += 1
                self._send(packet[:self.random.randint(4, PACKET - 1)], self._host)
            if self.oversize and self.random.random() < self.oversize:
                self.stats["oversize"] += 1
                self._send(packet + b"\x00" * 16, self._host)
            if self.reorder and self._held is None and self.random.random() < self.reorder:
                self._held = packet
                self.stats["reordered"] += 1
                continue
            self._send(packet, self._host)
            if self._held is not None:
                self._send(self._held, self._host)
                self._held = None
            if self.duplicate and self.random.random() < self.duplicate:
                self.stats["duplicated"] += 1
                self._send(packet, self._host)

    def _repeat_late(self, now):
        for sequence in list(self._unacked):
            entry = self._unacked[sequence]
            if now - entry[1] < self.repeat_s:
                continue
            if entry[2] >= self.repeats:
                del self._unacked[sequence]
                self.stats["missing_acks"] += 1
                continue
            entry[1] = now
            entry[2] += 1
            self.stats["repeated"] += 1
            self._send(entry[0], self._host)

    def _ack(self, data):
        sequence = struct.unpack_from("<H", data, 6)[0]
        entry = self._unacked.pop(sequence, None)
        if entry is None:
            self.stats["stray_acks"] += 1
            return
        self.stats["acked"] += 1
        if entry[2]:
            self.stats["late_acks"] += 1

    def _stray(self, now):
        if not self._foreign_sock or self._host is None:
            return
        if self.random.random() < self.foreign * 0.005:
            self.stats["foreign"] += 1
            stray = struct.pack("<HHHHBB", 0, TYPE_SAMPLES, 1, self.random.randint(0, 65535), 0, 0) + bytes(1200)
            netguard.check_send(self._host[0])
            self._foreign_sock.sendto(stray, self._host)

    def _send(self, data, destination):
        if destination is None:
            return
        netguard.check_send(destination[0])
        try:
            self._sock.sendto(data, destination)
        except OSError:
            pass

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._sock], [], [], 0.002)
            if ready:
                while True:
                    try:
                        data, source = self._sock.recvfrom(65536, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    if len(data) == 10 and struct.unpack_from("<H", data, 2)[0] == TYPE_SAMPLES:
                        with self.lock:
                            self._ack(data)
                    else:
                        self._command(data, source)
            with self.lock:
                if self._streaming and self._host is not None:
                    now = time.monotonic()
                    self._transmit(now)
                    self._repeat_late(now)
                    self._stray(now)


def main(argv):
    knobs = json.loads(argv[1]) if len(argv) > 1 else {}
    knobs.setdefault("address", "127.0.0.2")
    sim = Receiver(**knobs).start()
    print("ready", flush=True)
    try:
        for line in sys.stdin:
            words = line.split()
            if words[:1] == ["stats"]:
                print(json.dumps(sim.snapshot()), flush=True)
            elif words[:1] == ["burst"] and len(words) == 2:
                sim.burst(int(words[1]))
        while True:  # standard input closed: serve until terminated
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()


if __name__ == "__main__":
    main(sys.argv)
