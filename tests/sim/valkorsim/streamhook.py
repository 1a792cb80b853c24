"""Joins the stream simulator to the command-link simulator: a simulated transceiver
that receives the start-stream command starts a `trxstream.StreamSession` towards the
driver (its address, control port + 1), and the session transmits while the device is
in transmit or tone mode. Used by valkor-sim with --stream.

valkor-sim control command added: {"cmd": "stream", "device": n} -> the session's
figures (trxstream.StreamSession.stats) and {"cmd": "telemetry", "device": n, ...values}
sends one telemetry record now."""
import threading
import time

from . import trxstream


class StreamHook:
    def __init__(self, level_db=-20.0, tone_hz=1000.0):
        self.level_db = level_db
        self.tone_hz = tone_hz
        self.sessions = {}
        self.lock = threading.Lock()
        self._watch = threading.Thread(target=self._follow_modes, daemon=True)
        self._watch.start()

    def start(self, device, rate_id, receivers, address, port):
        self.stop(device)
        session = trxstream.StreamSession(device.model.revision, rate_id, receivers, device.address, address, port,
                                          tone_hz=(self.tone_hz, -self.tone_hz), level_db=self.level_db)
        session.start()
        with self.lock:
            self.sessions[device.address] = (device, session)

    def stop(self, device):
        with self.lock:
            entry = self.sessions.pop(device.address, None)
        if entry:
            entry[1].stop()

    def session(self, device):
        with self.lock:
            entry = self.sessions.get(device.address)
        return entry[1] if entry else None

    def _follow_modes(self):
        while True:
            with self.lock:
                entries = list(self.sessions.values())
            for device, session in entries:
                state = device.state
                session.set_transmit(bool(state.get("trx")) or bool(state.get("tone")))
            time.sleep(0.01)


def add_options(parser):
    parser.add_argument("--stream", action="store_true", help="stream I/Q while a device is started")
    parser.add_argument("--stream-level", type=float, default=-20.0, help="tone level in dB full scale")
    parser.add_argument("--stream-tone", type=float, default=1000.0, help="tone offset from the centre, Hz")


def setup(args, simulator):
    if not getattr(args, "stream", False):
        return None
    hook = StreamHook(args.stream_level, args.stream_tone)
    simulator.stream_hook = hook
    for device in simulator.devices:
        device.stream = hook
    return hook


def control(simulator, device, request):
    """valkor-sim control commands of the stream; None for others."""
    hook = getattr(simulator, "stream_hook", None)
    cmd = request.get("cmd")
    if hook is None or cmd not in ("stream", "telemetry"):
        return None
    session = hook.session(device)
    if session is None:
        return {"error": "not streaming"}
    if cmd == "stream":
        return {"stats": session.stats()}
    values = {k: request[k] for k in ("power", "swr", "temperature", "supply") if k in request}
    session.send_telemetry(**values)
    return {"ok": True}
