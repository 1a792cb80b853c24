"""The sample stream of a simulated transceiver, seen from the device.

A `StreamSession` plays what the radio does while it streams: it sends receive packets
(200 I/Q samples each, 24-bit) for one or two receivers at the chosen rate, paced in
real time, carrying a tone at a configurable offset plus noise; while transmitting it
also sends transmit requests and telemetry records. It reads the driver's answers,
checks that every packet is answered exactly once, measures the answer latency and
decodes the transmit samples the driver returns.

Written from the device's side of the protocol only: its own byte layout, nothing
shared with the driver. Every bind and send goes through netguard first.

Command line (used by the tests): python3 -m valkorsim.trxstream --bind ADDR
--driver ADDR --port PORT [...]; it prints one JSON line {"ready": ...}, then answers
one JSON command per stdin line with one JSON line (see `Console`).
"""

import argparse
import json
import math
import socket
import struct
import sys
import threading
import time

import numpy as np

from . import netguard

SAMPLES = 200
HEADER = 10
DATAGRAM = HEADER + SAMPLES * 6
FULL_SCALE = 8388607
SILENT_PAYLOAD = bytes(SAMPLES * 6)

TYPE_RECEIVE = 0xFFFE
TYPE_TRANSMIT = 0xFFFD
TYPE_SCOPE = 0xFFFC
TYPE_TELEMETRY = 0x1F00
TYPE_BUTTONS = 0x1F01

RATES = {
    "A": (48000.0, 96000.0, 192000.0, 384000.0),
    "B": (39062.5, 78125.0, 156250.0, 312500.0),
}
MODEL_REVISION = {"Pimbrel": "A", "Tessmor": "B", "Halvar": "B"}

TELEMETRY_PERIOD = 0.1  # seconds between telemetry records while transmitting
LATENCY_KEEP = 1 << 18  # answer latencies kept for the figures
# The kernel's arrival time of each answer (struct timespec, wall clock): latency up to
# the device's socket, apart from the time this process takes to read the answer.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESTAMP = struct.Struct("@qq")


def header(kind, flag, sequence, receiver=0, spare=0, reserved=0):
    return struct.pack("<HHHHBB", reserved, kind, flag, sequence & 0xFFFF, spare, receiver)


def pack_samples(iq):
    """200 complex values in [-1, 1] to 1200 bytes of 24-bit I, Q pairs."""
    values = np.empty(2 * len(iq))
    values[0::2] = iq.real
    values[1::2] = iq.imag
    words = np.clip(np.round(values * FULL_SCALE), -FULL_SCALE - 1, FULL_SCALE).astype("<i4")
    return words.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()


def unpack_samples(payload):
    """1200 bytes of 24-bit pairs to 200 complex values (full scale 1.0)."""
    raw = np.frombuffer(payload, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
    words = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
    words = np.where(words & 0x800000, words - (1 << 24), words)
    values = words / float(FULL_SCALE)
    return values[0::2] + 1j * values[1::2]


def telemetry_record(revision, power, swr, temperature, supply):
    """A telemetry record of the revision's layout; supply in volts."""
    hdr = header(TYPE_TELEMETRY, 1, 0)
    if revision == "A":
        body = bytes(4) + struct.pack("<Bf", int(round(supply * 10)) & 0xFF, temperature)
        body += bytes(8) + struct.pack("<ff", power, swr)
        return hdr + body  # 35 bytes
    body = bytes(6) + struct.pack("<Hf", int(round(supply * 10)) & 0xFFFF, temperature)
    body += bytes(4) + struct.pack("<ff", swr, power)
    return hdr + body  # 34 bytes


def button_record(bits):
    return header(TYPE_BUTTONS, 1, 0) + bytes(8) + struct.pack("<I", bits)


class Tone:
    """A tone at an offset from the centre plus noise, continuous across packets.

    Payloads are precomputed for one whole cycle of packets after which the tone's
    phase repeats, so pacing a fast stream costs no arithmetic per packet; a level
    change builds a new cycle."""

    MAX_CYCLE = 4096  # packets

    def __init__(self, rate, offset_hz, level_db, noise_db, seed):
        self.rate = rate
        self.offset_hz = offset_hz
        self.noise_db = noise_db
        self.seed = seed
        self.length = self._cycle_length()
        self.at = 0
        self.set_level(level_db)

    def _cycle_length(self):
        turns = self.offset_hz * SAMPLES / self.rate  # tone cycles per packet
        for length in range(1, self.MAX_CYCLE + 1):
            if abs(turns * length - round(turns * length)) < 1e-9:
                return length
        return self.MAX_CYCLE  # a small phase step at the wrap

    def set_level(self, level_db):
        self.level_db = level_db
        n = np.arange(self.length * SAMPLES)
        rng = np.random.default_rng(self.seed)
        noise = (rng.standard_normal(len(n)) + 1j * rng.standard_normal(len(n))) / math.sqrt(2)
        iq = 10 ** (level_db / 20) * np.exp(2j * math.pi * self.offset_hz / self.rate * n)
        iq += noise * 10 ** (self.noise_db / 20)
        raw = pack_samples(iq)
        size = SAMPLES * 6
        self.payloads = [raw[i * size:(i + 1) * size] for i in range(self.length)]

    def next_payload(self):
        payload = self.payloads[self.at % len(self.payloads)]
        self.at += 1
        return payload


class Ledger:
    """Which sequence numbers of one direction were sent and how often answered."""

    def __init__(self):
        self.sent_at = np.zeros(65536)
        self.pending = np.zeros(65536, dtype=np.int32)
        self.answers = 0
        self.full = 0
        self.headers = 0
        self.extra = 0      # answers to a number already answered or never sent
        self.unanswered = 0  # numbers sent again before their answer came
        self.sent = 0

    def on_send(self, sequence, now):
        if self.pending[sequence] and now - self.sent_at[sequence] > 1.0:
            self.unanswered += int(self.pending[sequence])  # the count wrapped meanwhile
            self.pending[sequence] = 0
        self.pending[sequence] += 1
        self.sent_at[sequence] = now
        self.sent += 1

    def on_answer(self, sequence, size, now):
        self.answers += 1
        if size == DATAGRAM:
            self.full += 1
        else:
            self.headers += 1
        if not self.pending[sequence]:
            self.extra += 1
            return None
        self.pending[sequence] -= 1
        return now - self.sent_at[sequence]

    def outstanding(self):
        return int(self.pending.sum())


class StreamSession:
    """One stream between a simulated device and the driver."""

    def __init__(self, revision, rate_id, receivers, bind_address, driver_address, port,
                 tone_hz=(1000.0, -2500.0), level_db=-20.0, noise_db=-90.0, tx_rate=None):
        if revision not in RATES:
            raise ValueError("revision is A or B")
        netguard.check_bind(bind_address)
        netguard.check_send(driver_address)
        self.revision = revision
        self.rate = RATES[revision][rate_id]
        self.receivers = receivers
        self.driver = (driver_address, port)
        self.tx_rate = tx_rate or self.rate
        self.tones = [Tone(self.rate, tone_hz[r % len(tone_hz)], level_db, noise_db, 7 + r) for r in range(receivers)]
        self.telemetry = {"power": 5.0, "swr": 1.5, "temperature": 38.5, "supply": 13.8}
        self.lock = threading.Lock()
        self.rx = Ledger()
        self.tx = Ledger()
        self.rx_sequence = 0
        self.tx_sequence = 0
        self.transmitting = False
        self.silent = False
        self.turns = 0  # send-loop turns completed, packets of the turn sent
        self.turned = threading.Condition(self.lock)
        self.actions = []  # stream faults for the sender, applied in order
        self.held = None    # a packet held back to be sent out of order
        self.latencies = np.zeros(LATENCY_KEEP)         # send to arrival at the socket
        self.reader_latencies = np.zeros(LATENCY_KEEP)  # send to this process reading it
        self.latency_count = 0
        self.tx_samples = np.zeros(1 << 20, dtype=complex)
        self.tx_sample_count = 0
        self.rx_answers_with_samples = 0
        self.foreign_answers = 0
        self.malformed_answers = 0
        self.sent_telemetry = 0
        self.running = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((bind_address, port))
        self.sock.settimeout(0.2)
        self.threads = []

    # --- life -------------------------------------------------------------------------
    def start(self):
        self.running = True
        self.threads = [threading.Thread(target=self._send_loop, daemon=True),
                        threading.Thread(target=self._receive_loop, daemon=True)]
        for t in self.threads:
            t.start()

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join(2)
        self.sock.close()

    # --- controls ---------------------------------------------------------------------
    def set_transmit(self, on):
        with self.lock:
            self.transmitting = bool(on)

    def set_level(self, db, receiver=None):
        with self.lock:
            for r, tone in enumerate(self.tones):
                if receiver is None or receiver == r:
                    tone.set_level(db)

    def set_silent(self, on):
        """Silence takes effect before this returns: a turn that took its packets
        before it still sends them, and figures read afterwards count them."""
        with self.lock:
            self.silent = bool(on)
            turn = self.turns
            if self.silent and self.running:
                self.turned.wait_for(lambda: self.turns > turn or not self.running, timeout=2.0)

    def add_fault(self, kind, count=1):
        """Receive stream faults: "drop" skips numbers, "duplicate" sends the last
        packet again, "reorder" swaps the next two packets, "jump" leaps the count."""
        with self.lock:
            self.actions.append((kind, count))

    def send_raw(self, data, source=None):
        netguard.check_send(self.driver[0])
        if source is None:
            self.sock.sendto(data, self.driver)
            return
        netguard.check_bind(source)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind((source, 0))
            other.sendto(data, self.driver)

    def send_telemetry(self, **values):
        record = dict(self.telemetry, **values)
        self.send_raw(telemetry_record(self.revision, record["power"], record["swr"],
                                       record["temperature"], record["supply"]))

    def send_buttons(self, bits):
        self.send_raw(button_record(bits))

    # --- figures ----------------------------------------------------------------------
    def stats(self):
        with self.lock:
            n = min(self.latency_count, LATENCY_KEEP)
            lat = self.latencies[:n]
            reader = self.reader_latencies[:n]
            tx = self.tx_samples[:min(self.tx_sample_count, len(self.tx_samples))]
            return {
                "rate": self.rate,
                "receivers": self.receivers,
                "rx_sent": self.rx.sent, "rx_answers": self.rx.answers, "rx_full": self.rx.full,
                "rx_headers": self.rx.headers, "rx_extra": self.rx.extra,
                "rx_unanswered": self.rx.unanswered, "rx_outstanding": self.rx.outstanding(),
                "tx_sent": self.tx.sent, "tx_answers": self.tx.answers, "tx_full": self.tx.full,
                "tx_headers": self.tx.headers, "tx_extra": self.tx.extra,
                "tx_unanswered": self.tx.unanswered, "tx_outstanding": self.tx.outstanding(),
                "tx_samples": int(self.tx_sample_count),
                "tx_peak": float(np.max(np.abs(np.concatenate([tx.real, tx.imag])))) if len(tx) else 0.0,
                "tx_rms": float(np.sqrt(np.mean(np.abs(tx) ** 2))) if len(tx) else 0.0,
                "rx_answers_with_samples": self.rx_answers_with_samples,
                "foreign_answers": self.foreign_answers,
                "malformed_answers": self.malformed_answers,
                "telemetry_sent": self.sent_telemetry,
                "latency_p50_us": float(np.percentile(lat, 50) * 1e6) if n else None,
                "latency_p99_us": float(np.percentile(lat, 99) * 1e6) if n else None,
                "latency_max_us": float(lat.max() * 1e6) if n else None,
                "reader_latency_p50_us": float(np.percentile(reader, 50) * 1e6) if n else None,
                "reader_latency_p99_us": float(np.percentile(reader, 99) * 1e6) if n else None,
                "reader_latency_max_us": float(reader.max() * 1e6) if n else None,
            }

    def transmit_samples(self, count):
        with self.lock:
            n = min(self.tx_sample_count, len(self.tx_samples), count)
            return self.tx_samples[:n].copy()

    def clear_transmit_samples(self):
        with self.lock:
            self.tx_sample_count = 0

    # --- threads ----------------------------------------------------------------------
    def _receive_packets(self, count):
        """`count` receive slots: one packet per receiver each, with faults applied."""
        packets = []
        for _ in range(count):
            for r, tone in enumerate(self.tones):
                payload = tone.next_payload()
                packets.append([self.rx_sequence, r, payload])
                self.rx_sequence = (self.rx_sequence + 1) & 0xFFFF
        out = []
        for seq, r, payload in packets:
            kind, n = self.actions[0] if self.actions else (None, 0)
            if kind == "drop":
                self._consume()
                continue
            if kind == "jump":
                self._consume(all_of=True)
                self.rx_sequence = (self.rx_sequence + n) & 0xFFFF
                seq = (seq + n) & 0xFFFF
            packet = (seq, header(TYPE_RECEIVE, 1, seq, r) + payload)
            if kind == "reorder":
                self._consume()
                self.held = packet  # goes out after the next one
                continue
            out.append(packet)
            if kind == "duplicate":
                self._consume()
                out.append(packet)
            if self.held is not None:
                out.append(self.held)
                self.held = None
        return out

    def _consume(self, all_of=False):
        kind, n = self.actions[0]
        if all_of or n <= 1:
            self.actions.pop(0)
        else:
            self.actions[0] = (kind, n - 1)

    def _transmit_request(self):
        seq = self.tx_sequence
        self.tx_sequence = (seq + 1) & 0xFFFF
        return seq, header(TYPE_TRANSMIT, 1, seq) + SILENT_PAYLOAD

    def _send(self, ledger, seq, data):
        now = time.time()  # the clock of the kernel's arrival stamps
        ledger.on_send(seq, now)
        self.sock.sendto(data, self.driver)

    def _send_loop(self):
        start = time.monotonic()
        rx_slots = 0
        tx_slots = 0
        tx_start = None
        next_telemetry = start
        while self.running:
            now = time.monotonic()
            with self.lock:
                if self.silent:
                    rx_slots = int((now - start) * self.rate / SAMPLES)
                    tx_start = None
                    batch = []
                else:
                    due = int((now - start) * self.rate / SAMPLES) - rx_slots
                    rx_slots += max(due, 0)
                    batch = [(self.rx, s, d) for s, d in self._receive_packets(max(due, 0))]
                    if self.transmitting:
                        if tx_start is None:
                            tx_start, tx_slots = now, 0
                        due = int((now - tx_start) * self.tx_rate / SAMPLES) - tx_slots
                        for _ in range(max(due, 0)):
                            batch.append((self.tx, *self._transmit_request()))
                        tx_slots += max(due, 0)
                    else:
                        tx_start = None
                telemetry = self.transmitting and not self.silent and now >= next_telemetry
            for ledger, seq, data in batch:
                try:
                    self._send(ledger, seq, data)
                except OSError:
                    if not self.running:
                        return
            if telemetry:
                next_telemetry = now + TELEMETRY_PERIOD
                self.send_telemetry()
                self.sent_telemetry += 1
            with self.lock:
                self.turns += 1
                self.turned.notify_all()
            time.sleep(0.0005)

    @staticmethod
    def _arrival(ancillary, fallback):
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= TIMESTAMP.size:
                seconds, nanoseconds = TIMESTAMP.unpack_from(value)
                return seconds + nanoseconds * 1e-9
        return fallback

    def _receive_loop(self):
        while self.running:
            try:
                data, ancillary, _, source = self.sock.recvmsg(4096, socket.CMSG_SPACE(TIMESTAMP.size))
            except socket.timeout:
                continue
            except OSError:
                return
            read_at = time.time()
            now = self._arrival(ancillary, read_at)
            if source[0] != self.driver[0]:
                self.foreign_answers += 1
                continue
            if len(data) not in (HEADER, DATAGRAM):
                self.malformed_answers += 1
                continue
            kind, flag, seq = struct.unpack_from("<HHH", data, 2)
            if (flag != 0) != (len(data) == DATAGRAM):
                self.malformed_answers += 1
                continue
            with self.lock:
                if kind == TYPE_RECEIVE:
                    latency = self.rx.on_answer(seq, len(data), now)
                    if len(data) == DATAGRAM and data[HEADER:] != SILENT_PAYLOAD:
                        self.rx_answers_with_samples += 1
                elif kind == TYPE_TRANSMIT:
                    latency = self.tx.on_answer(seq, len(data), now)
                    if len(data) == DATAGRAM and latency is not None:
                        at = self.tx_sample_count
                        if at + SAMPLES <= len(self.tx_samples):
                            self.tx_samples[at:at + SAMPLES] = unpack_samples(data[HEADER:])
                            self.tx_sample_count += SAMPLES
                else:
                    self.malformed_answers += 1
                    continue
                if latency is not None:
                    at = self.latency_count % LATENCY_KEEP
                    self.latencies[at] = latency
                    self.reader_latencies[at] = latency + read_at - now
                    self.latency_count += 1


class DeviceStream:
    """The `stream` hook of a simulated `Transceiver`: the start-stream command opens a
    session from the device's address to the driver, the stop-stream command ends it.
    Keyword options are handed to every `StreamSession`."""

    def __init__(self, **options):
        self.options = options
        self.sessions = {}

    def start(self, device, rate_id, receivers, address, port):
        self.stop(device)
        if rate_id not in range(4) or receivers not in (1, 2):
            return
        session = StreamSession(device.model.revision, rate_id, receivers, device.address, address, port,
                                **self.options)
        session.start()
        self.sessions[device] = session

    def stop(self, device):
        session = self.sessions.pop(device, None)
        if session:
            session.stop()

    def session(self, device):
        return self.sessions.get(device)


class Console:
    """JSON commands on stdin, one JSON answer line each, for tests and benchmarks.

    {"cmd": "start"} / {"cmd": "stop"} / {"cmd": "quit"}
    {"cmd": "tx", "on": true}            transmit requests and telemetry
    {"cmd": "level", "db": -40}          tone level step (optionally "receiver")
    {"cmd": "silence", "on": true}       stop sending anything
    {"cmd": "fault", "kind": "drop", "count": 1}
    {"cmd": "raw", "hex": "...", "from": "10.77.0.3"}
    {"cmd": "telemetry", "power": 5, "swr": 15, "temperature": 40, "supply": 13.8}
    {"cmd": "buttons", "bits": 5}
    {"cmd": "stats"}                     figures (see StreamSession.stats)
    {"cmd": "txsamples", "count": 400}   the first transmit samples the driver returned
    """

    def __init__(self, session):
        self.session = session

    def handle(self, command):
        s = self.session
        cmd = command.get("cmd")
        if cmd == "start":
            s.start()
        elif cmd == "stop":
            s.stop()
        elif cmd == "tx":
            s.set_transmit(command.get("on", True))
        elif cmd == "level":
            s.set_level(float(command["db"]), command.get("receiver"))
        elif cmd == "silence":
            s.set_silent(command.get("on", True))
        elif cmd == "fault":
            s.add_fault(command["kind"], int(command.get("count", 1)))
        elif cmd == "raw":
            s.send_raw(bytes.fromhex(command["hex"]), command.get("from"))
        elif cmd == "telemetry":
            s.send_telemetry(**{k: float(v) for k, v in command.items() if k != "cmd"})
        elif cmd == "buttons":
            s.send_buttons(int(command["bits"]))
        elif cmd == "stats":
            return s.stats()
        elif cmd == "txsamples":
            samples = s.transmit_samples(int(command.get("count", SAMPLES)))
            return {"re": samples.real.tolist(), "im": samples.imag.tolist()}
        elif cmd == "cleartx":
            s.clear_transmit_samples()
        else:
            return {"error": "unknown command %r" % cmd}
        return {"ok": True}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--revision", default="A", choices=("A", "B"))
    parser.add_argument("--rate-id", type=int, default=0, choices=range(4))
    parser.add_argument("--receivers", type=int, default=1, choices=(1, 2))
    parser.add_argument("--bind", required=True, help="the device's address")
    parser.add_argument("--driver", required=True, help="the driver's address")
    parser.add_argument("--port", type=int, required=True, help="the stream port")
    parser.add_argument("--tone", type=float, nargs="+", default=[1000.0, -2500.0],
                        help="tone offset per receiver, Hz")
    parser.add_argument("--level", type=float, default=-20.0, help="tone level, dB of full scale")
    parser.add_argument("--noise", type=float, default=-90.0, help="noise level, dB of full scale")
    parser.add_argument("--tx-rate", type=float, default=None, help="transmit requests' rate, Hz")
    args = parser.parse_args(argv)
    session = StreamSession(args.revision, args.rate_id, args.receivers, args.bind, args.driver,
                            args.port, tuple(args.tone), args.level, args.noise, args.tx_rate)
    console = Console(session)
    print(json.dumps({"ready": True, "rate": session.rate}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError:
            print(json.dumps({"error": "not JSON"}), flush=True)
            continue
        if command.get("cmd") == "quit":
            break
        try:
            answer = console.handle(command)
        except (KeyError, ValueError, OSError) as error:
            answer = {"error": str(error)}
        print(json.dumps(answer), flush=True)
    if session.running:
        session.stop()


if __name__ == "__main__":
    main()
