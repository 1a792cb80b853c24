"""Listeners on far and slow links, as on a satellite or mobile link: a client on the
far side of the delay line (a one-way delay give or take its jitter, a rate, a
drop-tail buffer of so many milliseconds of that rate, random loss each way), with a
chosen congestion control on the server's side, takes the largest spectrum as often
as it comes and 16-bit stereo audio (about 0.7 MB/s, 0.2 MB/s of it audio), answers
every ping at once and asks "codecs;" every second. Like a browser, it sends each small
frame at once (TCP_NODELAY): otherwise a request waits for the acknowledgement of the
pong before it, a round trip on a far link, and that would be counted as the server's.

What is measured is what the listener feels: how late each request is answered and
each ping arrives (the server pings every second on a timer of its own, so a ping's
lateness is how much later than its turn it came; the turns are set by the earliest
ping, such as the first one, which crosses the idle link before the device starts),
the audio frames lost (from their sequence numbers) and the longest run of them in
seconds, how much the client took, and the stream frames the server's log says it
dropped. Each test prints these figures."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
from valkorharness import (AudioStream, ServerTest, TextProber, congestion_control_unavailable,  # noqa: E402
                           lateness_figures, network_namespace, ping_lateness, set_congestion_control,
                           slow_factor, stream_drops)
from valkorsim.delayedlan import DelayedLan  # noqa: E402
from valkorsim.testlan import HOST_ADDRESS  # noqa: E402


class Figures:
    """What one far stream measured; `first` is how long its first seconds are."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def answers(self, first):
        return [late for sent, late in self.answer_lateness if sent < self.began + first]

    def answers_after(self, first):
        return [late for sent, late in self.answer_lateness if sent >= self.began + first]

    def pings(self, first):
        return [late for t, late in self.ping_lateness if t - late < self.began + first]

    def pings_after(self, first):
        return [late for t, late in self.ping_lateness if t - late >= self.began + first]


class FarLinkTest(ServerTest):
    """One far link; subclasses set it and assert what it must hold."""

    ROUND_TRIP_MS = 200
    JITTER_MS = 5
    RATE_BIT = 20000000
    QUEUE_MS = 200
    LOSS_PERCENT = 0.0
    CONGESTION = None  # the machine's own
    SECONDS = 30
    NEAR = False  # a client on loopback beside the far one
    KEYED = False  # the far client keys the transceiver and holds it for SECONDS
    # The stream's first seconds, in which a link is still being learnt.
    FIRST_S = 5.0
    # How late an answer may come (beyond the round trip) and a ping may arrive, in the
    # first seconds and after them.
    PROMPT_FIRST_S = 4.0
    PROMPT_S = 2.0
    # A machine so busy that the line itself held frames back this long (it happens
    # under a full sanitizer suite) stalled the link: the stream may be thinned then,
    # up to 1 % of the audio.
    LINE_HICCUP_MS = 30
    SILENCE = "Client answered no ping for"
    KEYING = "tx:1,7100000;"
    KEYED_CALL = "driver:B2 setTx 0 true 7100000.0"
    UNKEYED_CALL = "driver:B2 setTx 0 false"

    def setUp(self):
        reason = DelayedLan.skip_reason() or (self.CONGESTION and congestion_control_unavailable(self.CONGESTION))
        if reason:
            self.skipTest(reason)
        if self.CONGESTION:
            before = set_congestion_control(self.CONGESTION)
            self.addCleanup(set_congestion_control, before)
        super().setUp()
        loss = {"loss_percent": self.LOSS_PERCENT} if self.LOSS_PERCENT else {}
        self.lan = DelayedLan(delay_ms=self.ROUND_TRIP_MS / 2, jitter_ms=self.JITTER_MS, rate_bit=self.RATE_BIT,
                              queue_ms=self.QUEUE_MS, **loss).up()
        self.addCleanup(self.lan.down)

    def link(self):
        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            congestion = f.read().strip()
        return "%g Mbit/s, %d ms round trip +-%d ms, %d ms buffer, %g %% loss, %s" % (
            self.RATE_BIT / 1e6, self.ROUND_TRIP_MS, self.JITTER_MS, self.QUEUE_MS, self.LOSS_PERCENT, congestion)

    def stream(self):
        """Runs the far client's stream (keyed, with KEYED) for SECONDS; returns the figures."""
        run = self.run_valkor()
        near = self.started(run, "A1") if self.NEAR else None
        with network_namespace(self.lan.radio.pid):
            # The system sizes its receive buffer as the stream goes, and small frames
            # go at once, as a browser's do.
            far = self.connect(run, host=HOST_ADDRESS, no_delay=True)
        # A ping over the idle link is where the pings' lateness counts from.
        self.assertTrue(far.wait(lambda c: c.messages("ping"), 5), "no ping")
        far.send_text("start:B2,0;")
        self.assertTrue(far.wait_text("state;", timeout=15.0), far.texts())
        began = time.monotonic()
        for client in (near, far):
            if client:
                client.send_text("spectr:16384;fps:60;")
        prober = TextProber(far).start()
        keyed = let_go = None
        if self.KEYED:
            time.sleep(1.0)
            far.send_text(self.KEYING)
            self.assertIsNotNone(run.wait_for_call(self.KEYED_CALL), run.calls()[-5:])
            keyed = time.monotonic()
        ended = (keyed or began) + self.SECONDS
        log_mark = None
        while time.monotonic() < ended:
            time.sleep(min(0.5, max(0.0, ended - time.monotonic())))
            if log_mark is None and time.monotonic() >= began + self.FIRST_S + 1.0:
                log_mark = len(self.log())
            if keyed and any(line.startswith(self.UNKEYED_CALL) for line in run.calls()):
                let_go = time.monotonic() - keyed
                ended = time.monotonic()
        prober.stop()
        # Answers and pings on their way at the end have a little longer to come, and
        # the log a second to say what it dropped.
        time.sleep(max(self.PROMPT_S + self.ROUND_TRIP_MS / 1000.0, 2.0))
        until = time.monotonic()
        log = self.log()
        far_bytes = sum(len(p) for t, _, p in far.messages("binary") if began + self.FIRST_S < t <= ended)
        near_bytes = sum(len(p) for t, _, p in near.messages("binary")
                         if began + self.FIRST_S < t <= ended) if near else 0
        spectra = len([t for t, _, p in far.messages("binary") if p[0] == 0 and began + self.FIRST_S < t <= ended])
        # A keyed client let go early may not get past the first seconds.
        seconds = max(ended - began - self.FIRST_S, 1.0)
        figures = Figures(
            run=run, far=far, near=near, began=began, ended=ended, keyed=keyed, let_go=let_go, log=log,
            answer_lateness=[(sent, late - self.ROUND_TRIP_MS / 1000.0) for sent, late in prober.lateness(until)],
            ping_lateness=ping_lateness(far, until),
            audio=AudioStream(far, until=ended),
            near_lost=AudioStream(near, until=ended).lost() if near else 0,
            drops=stream_drops(log), drops_after=stream_drops(log[log_mark or len(log):]),
            taken=far_bytes / seconds, near_taken=near_bytes / seconds, spectra=spectra / seconds)
        self.lan.down()
        figures.line = self.lan.report
        figures.line_late_s = max(r.get("worst_late_ms", 0.0) for r in figures.line.values()) / 1000.0
        figures.hiccup = figures.line_late_s * 1000.0 > self.LINE_HICCUP_MS
        self.report(figures)
        return figures

    def report(self, f):
        first = self.FIRST_S
        audio = f.audio
        print("\n%s: %s" % (type(self).__name__, self.link()))
        if f.keyed:
            print("  keyed %.1f s, %s" % (f.ended - f.keyed, "let go %.1f s after keying" % f.let_go
                                          if f.let_go is not None else "never let go"))
        print("  answer lateness over the round trip (worst/median): first %.0f s %s, after %s; "
              "ping lateness (worst/median): first %.0f s %s, after %s"
              % (first, lateness_figures(f.answers(first)), lateness_figures(f.answers_after(first)),
                 first, lateness_figures(f.pings(first)), lateness_figures(f.pings_after(first))))
        print("  audio: %d frames came, %d lost (%d after the first %.0f s), the longest run lost %.2f s after "
              "them, the longest wait for a frame %.2f s; the near client lost %s"
              % (len(audio.frames), audio.lost(), audio.lost(f.began + first), first,
                 audio.longest_run_lost(f.began + first), audio.longest_stall(f.began + first, f.ended),
                 f.near_lost if f.near else "-"))
        print("  took %.0f kB/s (the near client %s) and %.1f spectra a second after the first %.0f s; the server "
              "dropped %s, after the first %.0f s %s"
              % (f.taken / 1000, "%.0f kB/s" % (f.near_taken / 1000) if f.near else "-", f.spectra, first, f.drops,
                 first, f.drops_after))
        print("  the line: %s" % {side: {k: r.get(k) for k in ("frames", "dropped", "lost", "late", "worst_late_ms")}
                                  for side, r in f.line.items()})
        if f.hiccup:
            print("  the line itself was late by more than %d ms: up to 1 %% of the audio may be lost"
                  % self.LINE_HICCUP_MS)

    # --- what every far listener expects; each check is a subtest of its own, so
    # that a failing run names every bound it missed ---
    def check(self, name, condition, message=""):
        with self.subTest(name):
            self.assertTrue(condition, message)

    def check_audio_lost(self, f, since, share):
        """At most that share of the audio frames lost (from the first one, or among those
        made after since)."""
        lost = f.audio.lost(since)
        made = len(f.audio.made_since(since)) + lost
        self.check("audio lost", lost <= made * share,
                   "%d of %d audio frames lost: %s" % (lost, made, f.audio.runs_lost(since)[:10]))

    def check_no_audio_lost(self, f, since=None):
        """No audio frame lost, but for a line that stalled by itself."""
        self.check_audio_lost(f, since, 0.01 if f.hiccup else 0.0)

    def check_prompt(self, f):
        """Answers (beyond the round trip) and pings come within the bounds, in the first
        seconds and after them."""
        first = self.FIRST_S
        self.check("requests", len(f.answers_after(first)) > (f.ended - f.began - first) * 0.8, "requests went out")
        # A sanitizer build among other tests answers later now and then: on a satellite
        # link a request that meets BBR's round-trip probe and then a loss was seen 2.2 s
        # late in one, under 2 s in the normal build.
        scale = min(slow_factor(), 1.5)
        for name, values, bound in (("answers in the first seconds", f.answers(first), self.PROMPT_FIRST_S),
                                    ("answers", f.answers_after(first), self.PROMPT_S),
                                    ("pings in the first seconds", f.pings(first), self.PROMPT_FIRST_S),
                                    ("pings", f.pings_after(first), self.PROMPT_S)):
            worst = max(values, default=0.0)
            self.check(name, worst <= bound * scale,
                       "%s late by up to %.2f s, %.2f s allowed" % (name, worst, bound * scale))

    def check_drops_counted(self, f):
        """The server's log counts at least every audio frame the client missed (the log
        of a server that counts frames only together: at least as many frames)."""
        logged = f.drops["audio"] if f.drops["audio"] is not None else f.drops["total"]
        self.check("drops counted", logged >= f.audio.lost(), "the log counts %s, the client missed %d audio frames"
                   % (f.drops, f.audio.lost()))

    def check_connected(self, f):
        self.check("connected", not (f.far.eof or f.far.messages("close")), "the far client stays connected")

    def check_audio_gaps(self, f, gap_s=1.0, stall_s=None):
        """After the first seconds, no run of audio lost over gap_s and no time without
        audio over stall_s (gap_s unless given): what the link cannot carry is thinned
        evenly."""
        since = f.began + self.FIRST_S
        gap = f.audio.longest_run_lost(since)
        longest = sorted(f.audio.runs_lost(since), key=lambda run: -run[2])[:5]
        self.check("audio gap", gap <= gap_s, "%.2f s of audio lost in a row: %s" % (gap, longest))
        # A sanitizer build among other tests now and then pauses by itself; what it
        # loses is bounded above. A line that itself held frames back, on a crowded
        # machine, lengthens the wait by as much.
        stall = f.audio.longest_stall(since, f.ended)
        allowed = (stall_s or gap_s) * min(slow_factor(), 2.0) + f.line_late_s
        self.check("audio keeps coming", stall <= allowed,
                   "%.2f s without an audio frame, %.2f s allowed" % (stall, allowed))

    def check_listener(self, f):
        """What every far listener expects whatever its link: prompt answers and pings,
        every loss in the log, the connection kept, and nothing lost by a near client."""
        if f.near:
            self.check("near audio lost", f.near_lost == 0, "the near client lost %d audio frames" % f.near_lost)
        self.check_prompt(f)
        self.check_drops_counted(f)
        self.check_connected(f)


class RoomyLink(FarLinkTest):
    """A link with room for the whole stream, a client on loopback beside it: answers
    come at once, and nothing is dropped once the link is learnt."""

    NEAR = True
    SECONDS = 30
    PROMPT_FIRST_S = 2.0
    PROMPT_S = 1.0

    def test_a_far_reader_with_room_loses_nothing_and_is_answered_at_once(self):
        f = self.stream()
        # The stream a busy machine makes (a sanitizer build among other tests) can be
        # smaller than 0.7 MB/s; the near client shows what it was.
        self.check("whole stream", f.taken > 0.9 * f.near_taken and f.taken > 600000 / slow_factor(),
                   "the far client took %.0f kB/s, the near one %.0f kB/s" % (f.taken / 1000, f.near_taken / 1000))
        self.check_no_audio_lost(f)
        if not f.hiccup:
            self.check("stream drops", f.drops_after["total"] == 0,
                       "stream frames dropped after the first seconds: %s" % f.drops_after)
        self.check_listener(f)


class FarLink300(RoomyLink, unittest.TestCase):
    ROUND_TRIP_MS = 300


class FarLink200(RoomyLink, unittest.TestCase):
    ROUND_TRIP_MS = 200


class FarLink100(RoomyLink, unittest.TestCase):
    ROUND_TRIP_MS = 100


class FarLink20(RoomyLink, unittest.TestCase):
    ROUND_TRIP_MS = 20


class LossyLink(FarLinkTest):
    """A long link with room that loses frames at random each way: the losses are
    repaired in time for every audio frame."""

    NEAR = True
    ROUND_TRIP_MS = 200
    CONGESTION = "bbr"
    SECONDS = 30

    def test_a_far_reader_on_a_lossy_link_with_room_loses_no_audio(self):
        f = self.stream()
        self.check("line lost frames", sum(r.get("lost", 0) for r in f.line.values()) > 0, f.line)
        self.check_no_audio_lost(f)
        self.check_listener(f)


class LossyLink01(LossyLink, unittest.TestCase):
    LOSS_PERCENT = 0.1


class LossyLink1(LossyLink, unittest.TestCase):
    LOSS_PERCENT = 1.0


class SlowFarLink3(FarLinkTest):
    """3 Mbit/s at 300 ms: room for the audio twice over, not for the whole stream."""

    RATE_BIT = 3000000
    ROUND_TRIP_MS = 300
    SECONDS = 40

    def test_a_slow_far_reader_gets_all_audio_and_prompt_answers(self):
        f = self.stream()
        self.check_no_audio_lost(f, since=f.began + self.FIRST_S)
        self.check("spectrum", f.spectra > 1.0, "the spectrum is thinned, not stopped: %.1f a second" % f.spectra)
        self.check_listener(f)


class SlowFarLink3Bbr(SlowFarLink3, unittest.TestCase):
    CONGESTION = "bbr"


class SlowFarLink3Reno(SlowFarLink3, unittest.TestCase):
    CONGESTION = "reno"


class SlowFarLink1(FarLinkTest):
    """1 Mbit/s at 300 ms, less than the audio alone: a keyed transmitter stays keyed,
    and the audio is thinned evenly, never in long gaps."""

    RATE_BIT = 1000000
    ROUND_TRIP_MS = 300
    SECONDS = 90
    KEYED = True
    AUDIO_GAP_S = 1.0

    def test_a_keyed_far_client_on_a_slow_link_stays_keyed_and_hears_no_long_gap(self):
        f = self.stream()
        self.check("keyed", f.let_go is None, "let go %.1f s after keying" % (f.let_go or 0))
        self.check("silence", self.SILENCE not in f.log, "the log says the client fell silent")
        self.check_listener(f)
        self.check_audio_gaps(f)


class SlowFarLink1Bbr(SlowFarLink1, unittest.TestCase):
    CONGESTION = "bbr"


class SlowFarLink1Reno(SlowFarLink1, unittest.TestCase):
    CONGESTION = "reno"


class SatelliteLink(FarLinkTest):
    """A geostationary satellite link: 600 ms round trip, a link that carries most but
    not all of the stream. Once the link is learnt, answers come within a couple of
    seconds of the round trip and the audio keeps coming."""

    ROUND_TRIP_MS = 600
    JITTER_MS = 10
    RATE_BIT = 5000000
    QUEUE_MS = 300
    CONGESTION = "bbr"
    SECONDS = 90
    FIRST_S = 10.0
    PROMPT_FIRST_S = 6.0


class SatelliteLink5(SatelliteLink, unittest.TestCase):
    # The longest the audio may stall, from any sender that keeps the link busy: every
    # ten seconds or so BBR measures the path's round trip. It lets what is in flight
    # drain (a round trip), then holds four packets in flight for another, and when those
    # four fall within a spectrum frame no audio comes meanwhile. Two round trips, then,
    # and the rest of that frame: 1.22-1.25 s on an idle machine, up to 1.36 s with
    # every core busy.
    STALL_S = 2 * SatelliteLink.ROUND_TRIP_MS / 1000.0 + 0.25

    def test_a_satellite_listener_is_answered_promptly_and_loses_no_audio(self):
        f = self.stream()
        self.check_no_audio_lost(f, since=f.began + self.FIRST_S)
        self.check_audio_gaps(f, stall_s=self.STALL_S)
        self.check("spectrum", f.spectra > 1.0, "the spectrum is thinned, not stopped: %.1f a second" % f.spectra)
        self.check_listener(f)


class SatelliteLink5LossyKeyed(SatelliteLink, unittest.TestCase):
    LOSS_PERCENT = 0.2
    KEYED = True

    def test_a_keyed_satellite_listener_on_a_lossy_link_stays_keyed(self):
        f = self.stream()
        self.check("keyed", f.let_go is None, "let go %.1f s after keying" % (f.let_go or 0))
        self.check("silence", self.SILENCE not in f.log, "the log says the client fell silent")
        since = f.began + self.FIRST_S
        self.check_audio_lost(f, since, 0.002)
        runs = f.audio.runs_lost(since)
        self.check("audio lost in a row", all(n < 2 for _, n, _ in runs), "runs lost: %s" % runs[:10])
        self.check_listener(f)


class SatelliteLink5LossyReno(SatelliteLink, unittest.TestCase):
    LOSS_PERCENT = 0.2
    CONGESTION = "reno"
    # Reno overflows the bottleneck now and then: what was lost is found missing a round
    # trip later, with the bottleneck's queue full, and repaired in the next; what came
    # after it waits.
    STALL_S = 2 * (SatelliteLink.ROUND_TRIP_MS + SatelliteLink.QUEUE_MS) / 1000.0

    def test_a_satellite_listener_on_a_lossy_link_with_reno_hears_the_audio_thinned_evenly(self):
        f = self.stream()
        self.check_audio_gaps(f, stall_s=self.STALL_S)
        self.check_listener(f)


class SatelliteLink3(SatelliteLink, unittest.TestCase):
    RATE_BIT = 3000000

    def test_a_satellite_listener_with_room_for_the_audio_loses_none(self):
        f = self.stream()
        self.check_no_audio_lost(f, since=f.began + self.FIRST_S)
        self.check_listener(f)


if __name__ == "__main__":
    unittest.main()
