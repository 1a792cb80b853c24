"""The discovery side of simulated network devices: each device answers a search
request of its model, to the request's source address and port, from its own
address.

A request is 24 bytes: the model's id byte, 0xFF, code 0x1A00 (little-endian),
18 zero bytes and the Internet checksum of the first 22 bytes. An answer is 22
bytes: id byte, 0xFF, code 0x1A01, serial number (u32), two serial code bytes, the
device's IPv4 address (first octet first), 4 unused bytes, control port (u16) and
busy word (u16).

Knobs per device, to exercise the searcher: busy, late (seconds before answering),
duplicate (answers per request), short (cut to 21 bytes), wrong_id (answers with
another model's id byte) and payload_address (an address in the answer other than
the one it is sent from).

Run as a program in the radio namespace of a test LAN:
    python3 -m valkorsim.discovery '<json list of device objects>'
It prints "ready" once it listens and runs until terminated.
"""
import json
import select
import socket
import struct
import sys
import threading
import time

from . import netguard

MODELS = {
    "Pimbrel": (0x03, "KRV03"),
    "Tessmor": (0x32, "KRV06"),
    "Halvar": (0x01, "KRV05"),
    "FerrowDDC": (0x12, "KRV01"),
}
SEARCH_PORT = 50001
REQUEST_CODE = 0x1A00
ANSWER_CODE = 0x1A01


def internet_checksum(data):
    total = 0
    for i in range(0, len(data), 2):
        word = data[i] | ((data[i + 1] << 8) if i + 1 < len(data) else 0)
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def request(model):
    body = bytes([MODELS[model][0], 0xFF]) + struct.pack("<H", REQUEST_CODE) + bytes(18)
    return body + struct.pack("<H", internet_checksum(body))


def requested_model(datagram):
    """The model a well-formed request asks for, else None."""
    if len(datagram) != 24 or datagram[1] != 0xFF or struct.unpack_from("<H", datagram, 2)[0] != REQUEST_CODE:
        return None
    if internet_checksum(datagram[:22]) != struct.unpack_from("<H", datagram, 22)[0]:
        return None
    for name, (ident, _) in MODELS.items():
        if ident == datagram[0]:
            return name
    return None


class Device:
    def __init__(self, model, address, number=1, code1=0, code2=0, control_port=SEARCH_PORT, busy=False,
                 late=0.0, duplicate=1, short=False, wrong_id=False, payload_address=None):
        if model not in MODELS:
            raise ValueError("unknown model %r" % model)
        netguard.check_bind(address)
        self.model = model
        self.address = address
        self.number = number
        self.code1 = code1
        self.code2 = code2
        self.control_port = control_port
        self.busy = busy
        self.late = late
        self.duplicate = duplicate
        self.short = short
        self.wrong_id = wrong_id
        self.payload_address = payload_address

    @classmethod
    def from_dict(cls, d):
        return cls(**d)

    @property
    def serial(self):
        return "%s%02x%02x%05d" % (MODELS[self.model][1], self.code1, self.code2, self.number)

    def answer(self):
        ident = MODELS[self.model][0]
        if self.wrong_id:
            ident = next(i for i, _ in MODELS.values() if i != ident)
        data = bytes([ident, 0xFF]) + struct.pack("<HIBB", ANSWER_CODE, self.number, self.code1, self.code2)
        data += socket.inet_aton(self.payload_address or self.address) + bytes(4)
        data += struct.pack("<HH", self.control_port, 1 if self.busy else 0)
        return data[:21] if self.short else data


class Responder:
    """Listens for search requests on the broadcast address (and optionally more
    addresses) and lets every device of the requested model answer."""

    def __init__(self, devices, listen=("10.77.0.255",), port=SEARCH_PORT):
        self.devices = list(devices)
        self.requests = []
        self._stop = threading.Event()
        self._listeners = []
        for address in listen:
            netguard.check_bind(address)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, port))
            self._listeners.append(s)
        self._senders = {}
        for d in self.devices:
            if d.address not in self._senders:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((d.address, 0))
                self._senders[d.address] = s
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._timers = []

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        for t in self._timers:
            t.cancel()
        for s in self._listeners + list(self._senders.values()):
            s.close()

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select(self._listeners, [], [], 0.05)
            for s in ready:
                data, source = s.recvfrom(2048)
                self.handle(data, source)

    def handle(self, data, source):
        model = requested_model(data)
        if model is None:
            return
        self.requests.append((model, source))
        for d in self.devices:
            if d.model != model:
                continue
            for _ in range(d.duplicate):
                if d.late > 0:
                    t = threading.Timer(d.late, self._send, (d, source))
                    self._timers.append(t)
                    t.start()
                else:
                    self._send(d, source)

    def _send(self, device, destination):
        if self._stop.is_set():
            return
        netguard.check_send(destination[0])
        self._senders[device.address].sendto(device.answer(), destination)


def broadcast_of(address):
    """Where a search request to a device at `address` arrives: its LAN's broadcast
    address (the test LAN is a /24), or loopback's."""
    if address.startswith("10.77.0."):
        return "10.77.0.255"
    return "127.255.255.255"


class LinkedDevice(Device):
    """The discovery answer of a simulated transceiver of the command-link simulator:
    it reports that device's address, control port and busy flag as they are now."""

    def __init__(self, transceiver):
        record = transceiver.discovery_record()
        ident = record["model_id"]
        model = next(name for name, (i, _) in MODELS.items() if i == ident)
        self._transceiver = transceiver
        super().__init__(model, record["address"], number=transceiver.number, control_port=record["port"])

    @property
    def busy(self):
        return bool(self._transceiver.busy)

    @busy.setter
    def busy(self, value):
        pass


def add_options(parser):
    parser.add_argument("--discovery", action="store_true",
                        help="answer device searches for every simulated device")


def setup(args, simulator):
    """Starts a responder for the simulator's devices when --discovery is given."""
    if not getattr(args, "discovery", False):
        return None
    devices = [LinkedDevice(d) for d in simulator.devices if hasattr(d, "discovery_record")]
    listen = sorted({broadcast_of(d.address) for d in devices})
    return Responder(devices, listen).start()


def main(argv):
    devices = [Device.from_dict(d) for d in json.loads(argv[1])]
    listen = tuple(json.loads(argv[2])) if len(argv) > 2 else ("10.77.0.255",)
    responder = Responder(devices, listen).start()
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        responder.stop()


if __name__ == "__main__":
    main(sys.argv)
