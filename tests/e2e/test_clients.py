"""Client connections over a real WebSocket: handshake, ping, text answers, binary
frames (spectrum, PCM and Opus audio, I/Q), transmit intake, admission, hostile
clients and slow readers (readers behind far links: test_farlinks.py). The real
program with the test plug-ins; Opus through the real plug-in where frames must
decode."""
import asyncio
import math
import os
import socket
import struct
import sys
import time
import unittest

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
from valkorharness import (AudioStream, OpusDecoder, OpusEncoder, ServerTest, TextProber, WsClient,  # noqa: E402
                           frame_header, lateness_figures, make_frame, open_descriptors, ping_lateness, rss_bytes,
                           slow_factor, tone_amplitude, wait_until)

OPUS_SET = ("gui", "device", "dsp", "libopusplugin.so")


def ramp_bytes(bins):
    """The test engine's spectrum (-130 to -30 dB), compressed and reduced as the server does."""
    i = numpy.arange(16384, dtype=numpy.float32)
    values = numpy.float32(-130.0) + numpy.float32(100.0) * i / numpy.float32(16383)
    compressed = (numpy.floor(values + numpy.float32(0.5)).astype(numpy.int32) + 30).clip(-110, 50)
    out = []
    step = 1.0 / (bins / 16384)
    pos = 0.0
    for _ in range(bins):
        c = int(numpy.floor(pos + 0.5))
        pos += step
        d = min(int(numpy.floor(pos + 0.5)), 16384)
        out.append(int(compressed[c:d].max()))
    return bytes(numpy.array(out, dtype=numpy.int8).tobytes())


def pcm_samples(frames):
    """Interleaved int16 payloads of audio frames, joined, as (frames x channels) per frame."""
    out = []
    for f in frames:
        h = frame_header(f)
        values = numpy.frombuffer(f[18:18 + h["length"]], dtype="<i2")
        out.append(values.reshape(-1, h["channels"]))
    return out


class Connection(ServerTest, unittest.TestCase):
    def test_handshake_ping_and_pong_answers(self):
        run = self.run_valkor()

        async def independent_client():
            import websockets
            async with websockets.connect("ws://127.0.0.1:%d" % run.port) as ws:
                await ws.send("codecs;")
                return [await asyncio.wait_for(ws.recv(), 5) for _ in range(2)], ws.response_headers["Server"]
        answers, server = asyncio.run(independent_client())
        self.assertEqual(server, "SDR Server")
        self.assertEqual(answers, ["codec:NoCodec,lossless;", "codec:Opus,losy;"])

        client = self.connect(run)
        self.assertTrue(client.wait(lambda c: len(c.messages("ping")) >= 3, 5))
        pings = client.messages("ping")
        self.assertTrue(all(p == b"" for _, _, p in pings), "empty payload")
        gaps = numpy.diff([t for t, _, _ in pings])
        self.assertTrue(all(0.8 < g < 1.2 * slow_factor() for g in gaps), gaps)
        pongs = client.wait_text("pong:", count=3)
        self.assertEqual(len(pongs), 3)
        for text in pongs:
            self.assertRegex(text, r"^pong:\d+;$")

    def test_a_device_that_stops_by_itself_closes_its_client_with_code_1000(self):
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_STOP_AFTER_MS": "800"})
        client = self.started(run, "A1")
        self.assertEqual(client.wait_closed(10), 1000)
        self.assertIsNotNone(run.wait_for_call("driver:A1 close"))
        self.assertIsNotNone(run.wait_for_call("driver:A1 destroyed"))

    def test_hostile_clients_are_dropped_and_the_others_keep_being_served(self):
        run = self.run_valkor()
        observer = self.started(run, "A1")
        # Worker threads, each with descriptors of its own, are made up to the number of
        # hardware threads and then kept: fill the pool before counting.
        for _ in range(os.cpu_count()):
            with WsClient(run.port):
                pass
        time.sleep(0.3)
        baseline = open_descriptors(run.process.pid)

        def still_served():
            count = len(observer.texts())
            observer.send_text("codecs;")
            self.assertTrue(observer.wait(lambda c: len(c.texts()) >= count + 2, 5), "observer answered")

        # name, what the client sends, the close code expected (None: just closed)
        cases = [
            ("oversize binary frame", lambda c: c.send_binary(b"\0" * 70000), 1009),
            ("oversize message in fragments",
             lambda c: [c.send_frame(0x1 if i == 0 else 0x0, "x" * 30000, fin=(i == 2)) for i in range(3)], 1009),
            ("invalid UTF-8 text", lambda c: c.send_frame(0x1, b"devices;\xff\xfe"), 1007),
            ("reserved bits", lambda c: c.send_frame(0x1, "devices;", rsv=4), 1002),
        ]
        for name, send, code in cases:
            with self.subTest(name):
                client = self.connect(run)
                send(client)
                self.assertEqual(client.wait_closed(5), code)
                still_served()

        # Accepted and harmless: fragments, short binary frames, a flood of bad commands.
        client = self.connect(run)
        client.send_frame(0x1, "dev", fin=False)
        client.send_frame(0x0, "ices;", fin=True)
        self.assertTrue(client.wait(lambda c: len(c.texts()) >= 1, 5), "a fragmented command is answered")
        for n in range(18):
            client.send_binary(b"\x02" * n)
        client.send_frame(0x1, "bogus;", mask=False)  # tolerated by the WebSocket layer
        for _ in range(500):
            client.send_text("bogus:1;tx:;start;" * 20)
        client.send_text("codecs;")
        self.assertTrue(client.wait_text("codec:Opus", 10))
        still_served()

        # Not a WebSocket request at all, and a handshake that never completes.
        garbage = socket.create_connection(("127.0.0.1", run.port))
        garbage.sendall(b"\x16\x03\x01\x02\x00" + os.urandom(200) + b"\r\n\r\n")
        garbage.settimeout(15 * slow_factor())
        answer = b""
        while True:
            chunk = garbage.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 4"), answer)
        half = WsClient(run.port, handshake=False)
        self.clients.append(half)
        began = time.monotonic()
        half.send_raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")
        still_served()
        half.sock.settimeout(20 * slow_factor())
        self.assertEqual(half.sock.recv(4096), b"", "closed after the handshake time-out")
        self.assertGreater(time.monotonic() - began, 9.0)
        garbage.close()

        for c in self.clients[1:]:
            c.shutdown()
        self.assertTrue(wait_until(lambda: open_descriptors(run.process.pid) <= baseline, 5 * slow_factor()),
                        "descriptors %d, at the start %d" % (open_descriptors(run.process.pid), baseline))
        still_served()
        self.assertEqual(run.quit(), 0)


class Streams(ServerTest, unittest.TestCase):
    def test_spectrum_frames_are_compressed_reduced_and_paced(self):
        run = self.run_valkor()
        client = self.started(run, "A1")
        for bins in (2048, 100, 16384):
            with self.subTest(bins=bins):
                client.send_text("spectr:%d;" % bins)
                frames = client.wait(lambda c: [f for f in c.frames(0) if len(f) == 18 + bins], 5)
                self.assertTrue(frames)
                frame = frames[-1]
                self.assertEqual(frame[:16], bytes(16))
                self.assertEqual(struct.unpack_from("<H", frame, 16)[0], bins)
                self.assertEqual(frame[18:], ramp_bytes(bins))

        for fps, low, high in ((10, 0.095, 0.140), (25, 0.040, 0.070)):
            with self.subTest(fps=fps):
                client.send_text("spectr:2048;fps:%d;" % fps)
                time.sleep(0.3)
                since = time.monotonic()
                time.sleep(2.0)
                times = [t for t, k, p in client.messages("binary") if p[0] == 0 and t > since]
                median = float(numpy.median(numpy.diff(times)))
                self.assertGreaterEqual(median, low)
                self.assertLessEqual(median, high * slow_factor())

    def test_pcm_audio_is_the_channels_tone_to_the_last_bit_in_stereo_and_mono(self):
        run = self.run_valkor()
        client = self.started(run, "A1")
        client.wait_frames(2, 50)
        client.send_text("audio_channels:1;")
        time.sleep(0.5)
        frames = client.frames(2)
        headers = [frame_header(f) for f in frames]
        self.assertEqual([h["sequence"] for h in headers], list(range(len(headers))), "no frame lost, none repeated")
        for f, h in zip(frames, headers):
            self.assertEqual(len(f), 18 + h["length"])
            self.assertEqual((h["type"], h["rx"], h["reserved"], h["compressed"], h["fixed"]), (2, 0, 0, 0, 4))
            self.assertEqual(h["reserved8"], bytes(8))
            self.assertIn(h["channels"], (1, 2))
        self.assertEqual(headers[0]["channels"], 2)
        self.assertEqual(headers[-1]["channels"], 1)

        # The test channel's audio: 0.5 sin (left) and 0.5 cos (right) of a 1 kHz tone,
        # sample k from its first block on; x * 32767 truncated toward zero.
        k = 0
        for block in pcm_samples(frames):
            n = block.shape[0]
            phase = 2.0 * numpy.pi * 1000.0 * numpy.arange(k, k + n, dtype=numpy.float64) / 48000.0
            left = numpy.trunc(0.5 * numpy.array([math.sin(p) for p in phase]) * 32767).astype(numpy.int16)
            numpy.testing.assert_array_equal(block[:, 0], left)
            if block.shape[1] == 2:
                right = numpy.trunc(0.5 * numpy.array([math.cos(p) for p in phase]) * 32767).astype(numpy.int16)
                numpy.testing.assert_array_equal(block[:, 1], right)
            k += n
        self.assertGreater(k, 48000 // 4)

    def test_opus_audio_and_iq_decode_to_the_tone_at_its_level(self):
        run = self.run_valkor(plugins=OPUS_SET)
        client = self.started(run, "A1")
        client.send_text("use_codec:Opus;stream_iq:1;")
        self.assertTrue(client.wait(lambda c: len([f for f in c.frames(2) if f[3] == 1]) >= 150
                                    and len(c.frames(1)) >= 150, 10))
        audio = [f for f in client.frames(2) if f[3] == 1]
        iq = client.frames(1)
        for f in iq[:5]:
            h = frame_header(f)
            self.assertEqual((h["compressed"], h["channels"], h["fixed"], h["sequence"]), (0, 2, 4, 0))
            self.assertEqual(len(f), 18 + h["length"])
        for name, frames in (("audio", audio), ("I/Q", iq)):
            with self.subTest(name):
                decoder = OpusDecoder(2)
                pcm = numpy.concatenate([decoder.decode(f[18:]) for f in frames])
                self.assertEqual(len(pcm), 480 * len(frames), "10 ms per packet")
                steady = pcm[2400:]
                self.assertAlmostEqual(tone_amplitude(steady[:, 0], 1000.0), 0.5, delta=0.05)
                self.assertAlmostEqual(tone_amplitude(steady[:, 1], 1000.0), 0.5, delta=0.05)
        sequences = [frame_header(f)["sequence"] for f in client.frames(2)]
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(sequences))),
                         "one counter across PCM and Opus")

    def test_transmit_audio_is_decoded_into_the_channel_and_bad_frames_are_refused(self):
        run = self.run_valkor(plugins=OPUS_SET)
        client = self.started(run, "B2")
        encoder = OpusEncoder(2)
        t = numpy.arange(480) / 48000.0
        tone = numpy.stack([0.3 * numpy.sin(2 * numpy.pi * 440 * t)] * 2, axis=1)
        packet = encoder.encode(tone)
        bad = [
            make_frame(payload=packet)[:17],
            make_frame(ftype=1, payload=packet),
            make_frame(fixed=4, payload=packet),
            make_frame(sequence=1, payload=packet),
            make_frame(compressed=0, payload=packet),
            make_frame(length=0, payload=packet),
        ] + [make_frame(length=len(packet) + 1, payload=packet)] * 10
        for frame in bad:
            client.send_binary(frame)
        time.sleep(0.3)
        written = lambda: [line for line in run.calls() if " writeToDst " in line]  # noqa: E731
        self.assertEqual(written(), [], "nothing decoded")
        client.send_binary(make_frame(payload=packet))
        self.assertTrue(wait_until(written, 5 * slow_factor()))
        self.assertTrue(written()[0].endswith(" writeToDst first count=480"), written())
        self.assertEqual(self.log().count("Transmit frame length does not fit the message"), 1,
                         "ten bad lengths, one warning")
        self.assertTrue(run.running())


    def test_an_oversized_transmit_packet_does_not_hide_the_next_undecodable_one(self):
        run = self.run_valkor(plugins=OPUS_SET)
        client = self.started(run, "B2")
        client.send_binary(make_frame(payload=b"\x55" * 6000))
        client.send_binary(make_frame(payload=b"\xfb\x00"))
        self.assertTrue(wait_until(lambda: "Error decode packet" in self.log(), 5 * slow_factor()), self.log()[-2000:])
        log = self.log()
        self.assertIn("srcLen more than can handle Opus: 6000", log)
        self.assertLess(log.index("srcLen more than can handle Opus: 6000"), log.index("Error decode packet"))
        self.assertNotIn("similar warnings", log)
        self.assertTrue(run.running())

class Admission(ServerTest, unittest.TestCase):
    def test_when_every_worker_holds_its_limit_a_connection_is_closed_at_once(self):
        n = os.cpu_count()
        devices = [{"serial": "D%d" % i, "rates": [48000]} for i in range(n)]
        run = self.run_valkor(devices=devices, env={"VALKOR_TEST_GUI_THREADNUM": "1"})
        idle = self.connect(run)  # never started: never counted
        for i in range(n):
            self.started(run, "D%d" % i, fresh_list=False)
        with self.assertRaises((ConnectionError, OSError)):
            WsClient(run.port, timeout=5)
        idle.send_text("codecs;")
        self.assertTrue(idle.wait_text("codec:Opus"))
        for client in self.clients[1:3]:
            client.close()
            self.assertEqual(client.wait_closed(5), 1000)
        time.sleep(0.2)
        self.started(run, "D0", fresh_list=False)

    def test_every_second_started_clients_learn_the_client_count(self):
        run = self.run_valkor()
        a = self.started(run, "A1")
        b = self.started(run, "B2")
        idle = self.connect(run)
        self.assertTrue(a.wait_text("clientCount:2;", 3))
        self.assertTrue(b.wait_text("clientCount:2;", 3))
        time.sleep(1.2)
        self.assertEqual([t for t in idle.texts() if t.startswith("clientCount")], [])
        b.send_text("stop;")
        self.assertTrue(a.wait_text("clientCount:1;", 3))


class Bounds(ServerTest, unittest.TestCase):
    def test_connections_are_bounded_per_address_below_the_descriptor_limit(self):
        """With 200 descriptors the program holds 86 connections, 21 per address."""
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (200, hard))
        try:
            run = self.run_valkor()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        time.sleep(0.5)  # the listening checks' connections are gone
        held = [self.connect(run) for _ in range(21)]
        with self.assertRaises((ConnectionError, OSError)):
            WsClient(run.port, timeout=5)
        other = self.connect(run, source="127.0.0.2")
        other.send_text("codecs;")
        self.assertTrue(other.wait_text("codec:Opus"), "another host is still served")
        held[0].send_text("codecs;")
        self.assertTrue(held[0].wait_text("codec:Opus"), "and so are the ones already in")
        held[1].close()
        self.assertEqual(held[1].wait_closed(5), 1000)

        def again():
            try:
                self.connect(run)
                return True
            except (ConnectionError, OSError):
                return False
        self.assertTrue(wait_until(again, 5.0 * slow_factor(), step=0.1), "a place that is given back is free")
        self.assertIn("connections of this address at their limit", self.log())


class Latency(ServerTest, unittest.TestCase):
    def test_transmit_buffering_follows_the_round_trip_histogram(self):
        """30 pongs per client, answered late on purpose: one run for a table of cases."""
        run = self.run_valkor()
        # (slow pongs out of 30, their delay) -> buffering in ms
        cases = [((5, 0.32), 400), ((3, 0.32), 100), ((4, 0.55), 600)]
        clients = []
        for (slow, delay), _ in cases:
            client = self.connect(run, auto_pong=False)
            clients.append((client, slow, delay))
        answered = {id(c): 0 for c, _, _ in clients}
        deadline = time.monotonic() + 45 * slow_factor()
        while time.monotonic() < deadline and any(answered[id(c)] < 30 for c, _, _ in clients):
            for client, slow, delay in clients:
                pings = client.messages("ping")
                while answered[id(client)] < min(len(pings), 30):
                    i = answered[id(client)]
                    sent_at = pings[i][0]
                    wait = (delay if i < slow else 0.0) - (time.monotonic() - sent_at)
                    if wait > 0:
                        break
                    client.send_frame(0xA, pings[i][2])
                    answered[id(client)] += 1
            time.sleep(0.005)
        for client, _, _ in clients:
            self.assertEqual(len(client.wait_text("pong:", count=30, timeout=5)), 30)
        lines = [line for line in run.calls() if " setTxBuffering " in line]
        self.assertEqual(sorted(int(line.split()[-1]) for line in lines), sorted(ms for _, ms in cases))
        for client, slow, delay in clients:
            slow_pongs = [t for t in client.texts() if t.startswith("pong:") and int(t[5:-1]) >= delay * 1000 - 20]
            self.assertGreaterEqual(len(slow_pongs), slow)


class SlowReader(ServerTest, unittest.TestCase):
    """A client that takes its stream slower than the server makes it. The test device's
    tone power tells the time its samples were made, so every S-meter reading says how
    late it arrived; a "codecs;" request every second, answered at once, and the
    server's pings, sent every second, say how late the rest of what it sends comes."""

    CLOCK_PERIOD_S = 40.0
    READ_RATE = 150000
    SECONDS = 20

    def smeter_lateness(self, client):
        """(arrival, seconds late) of every S-meter reading: the test channel reports
        10 log10 |s|^2 - 10 dB, so the level runs from -130 dB to -30 dB each period."""
        out = []
        for t, _, text in client.messages("text"):
            if text.startswith("smeter:"):
                made = (float(text[7:-1]) + 130.0) / 100.0 * self.CLOCK_PERIOD_S
                # Levels are rounded to 0.1 dB: a reading may look a few ms early.
                out.append((t, (t - made + 1.0) % self.CLOCK_PERIOD_S - 1.0))
        return out

    def test_a_slow_reader_gets_pings_and_smeter_in_time_and_memory_stays_flat(self):
        run = self.run_valkor(env={"VALKOR_TESTDEVICE_CLOCK_LEVEL_S": str(self.CLOCK_PERIOD_S),
                                   "VALKOR_TESTDEVICE_NOISE_AMPLITUDE": "0"})
        fast = self.started(run, "B2")
        slow = self.started(run, "A1", fresh_list=False)
        # The largest spectrum as often as it comes, and 16-bit stereo audio.
        for client in (fast, slow):
            client.send_text("spectr:16384;fps:60;")
        time.sleep(1.0)
        # A ping read at full speed is where the pings' lateness counts from.
        self.assertTrue(slow.wait(lambda c: c.messages("ping"), 5), "no ping")
        # It slows down in the middle of its stream, the hardest case for a bound learnt
        # from the rate it read at.
        slow.limit_reading(self.READ_RATE)
        began = time.monotonic()
        prober = TextProber(slow).start()
        fast_bytes = sum(len(p) for _, _, p in fast.messages("binary"))
        time.sleep(2.0)
        rate = (sum(len(p) for _, _, p in fast.messages("binary")) - fast_bytes) / 2.0
        rss_start = rss_bytes(run.process.pid) // 1024
        time.sleep(self.SECONDS - 2.0)
        rss_end = rss_bytes(run.process.pid) // 1024
        ended = time.monotonic()
        prober.stop()
        # What was written by the end arrives within the bound too.
        time.sleep(2.0 * slow_factor())
        until = time.monotonic()
        taken = sum(len(p) for t, _, p in slow.messages("binary") if began < t <= ended) / (ended - began)
        print("stream %.0f kB/s, the slow client took %.0f kB/s of it; RSS %d kB -> %d kB"
              % (rate / 1000, taken / 1000, rss_start, rss_end))
        self.assertGreater(rate, 600000, "the stream is several times what the slow client reads")
        self.assertGreater(taken, 0.6 * self.READ_RATE, "the slow client's stream is thinned, not stopped")

        late = [d for t, d in self.smeter_lateness(slow) if t > began]
        answers = [d for _, d in prober.lateness(until)]
        pings = [d for t, d in ping_lateness(slow, until) if t - d > began]
        print("slow reader: %d S-meter readings, the latest %.2f s late; answers late (worst/median) %s; "
              "pings late (worst/median) %s" % (len(late), max(late), lateness_figures(answers),
                                                lateness_figures(pings)))
        self.assertGreater(len(late), 10 * self.SECONDS * 0.8, "S-meter readings keep coming")
        self.assertLess(max(late), 2.0 * slow_factor())
        self.assertGreater(len(answers), self.SECONDS - 2, "requests went out")
        self.assertLess(max(answers), 2.0 * slow_factor(), "answers wait behind little of the stream")
        self.assertGreater(len(pings), self.SECONDS - 2, "pings keep coming")
        self.assertLess(max(pings), 2.0 * slow_factor(), "pings wait behind little of the stream")
        self.assertFalse(slow.eof, "the slow client stays connected")
        # A sanitizer's allocator holds freed memory back (its quarantine): the size is
        # measured in the normal build only.
        if slow_factor() == 1:
            self.assertLess(rss_end - rss_start, 16 * 1024, "memory stays flat")

        # The fast reader alongside loses nothing.
        self.assertEqual(AudioStream(fast).runs_lost(), [])
        self.assertLess(max(d for _, d in self.smeter_lateness(fast)), 0.5 * slow_factor())


if __name__ == "__main__":
    unittest.main()
