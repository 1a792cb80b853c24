"""Discovery in the test LAN: real searches from this namespace, simulated devices
of every network model in the radio namespace answering the broadcast."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from valkorsim import discovery
from valkorsim.testlan import BROADCAST, HOST_ADDRESS, TestLan, device_address

PROBE = os.environ.get("VALKOR_SEARCHPROBE", "")


def setUpModule():
    reason = TestLan.skip_reason()
    if reason:
        raise unittest.SkipTest(reason)
    if not os.access(PROBE, os.X_OK):
        raise unittest.SkipTest("VALKOR_SEARCHPROBE does not name the search probe")


class LanCase(unittest.TestCase):
    devices = []

    def setUp(self):
        addresses = sorted({d["address"] for d in self.devices} | {device_address(0)})
        self.lan = TestLan(devices=len(addresses)).up()
        self.addCleanup(self.lan.down)
        self.assertEqual(sorted(self.lan.addresses), addresses)
        self.sim = self.lan.popen_radio([sys.executable, "-m", "valkorsim.discovery", json.dumps(self.devices)],
                                        stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._stop_sim)
        self.assertEqual(self.sim.stdout.readline().strip(), "ready")

    def _stop_sim(self):
        self.sim.terminate()
        self.sim.wait()
        self.sim.stdout.close()

    def search(self, *models, hold=None, traffic=None):
        argv = [PROBE] + (["--hold"] + [str(v) for v in hold] if hold else []) + list(models)
        probe = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        sender = None
        if hold:
            # The device's traffic starts once the port is held, never before.
            self.assertIn("bound", probe.stdout.readline())
            if traffic:
                sender = threading.Thread(target=traffic)
                sender.start()
                time.sleep(0.1)
            probe.stdin.write("go\n")
            probe.stdin.flush()
        stdout, stderr = probe.communicate(timeout=30)
        if sender:
            sender.join()
        self.assertEqual(probe.returncode, 0, stderr)
        results = {}
        for line in stdout.splitlines():
            obj = json.loads(line)
            results[obj.get("model", "held")] = obj
        return results

    @staticmethod
    def serials(result):
        return sorted(r["serial"] for r in result["records"])


def dev(model, index, number, **knobs):
    return dict(model=model, address=device_address(index), number=number, **knobs)


class EveryModel(LanCase):
    devices = [
        dev("Pimbrel", 0, 11, code1=0x0A, code2=0x03),
        dev("Tessmor", 1, 22),
        dev("Tessmor", 2, 23, busy=True, control_port=50011),
        dev("Halvar", 3, 33),
        dev("FerrowDDC", 4, 44, code2=5),
    ]

    def test_each_model_keeps_only_its_own_devices(self):
        results = self.search("Pimbrel", "Tessmor", "Halvar", "FerrowDDC")
        self.assertEqual(self.serials(results["Pimbrel"]), ["KRV030a0300011"])
        self.assertEqual(self.serials(results["Tessmor"]), ["KRV06000000022", "KRV06000000023"])
        self.assertEqual(self.serials(results["Halvar"]), ["KRV05000000033"])
        self.assertEqual(self.serials(results["FerrowDDC"]), ["KRV01000500044"])
        busy = {r["serial"]: r for r in results["Tessmor"]["records"]}["KRV06000000023"]
        self.assertEqual((busy["address"], busy["port"], busy["available"]), (device_address(2), 50011, False))

    def test_a_second_search_finds_them_again(self):
        self.search("Halvar")
        self.assertEqual(self.serials(self.search("Halvar")["Halvar"]), ["KRV05000000033"])


class Misbehaving(LanCase):
    devices = [
        dev("Tessmor", 0, 1),
        dev("Tessmor", 1, 2, late=0.45),
        dev("Tessmor", 2, 3, short=True),
        dev("Tessmor", 3, 4, wrong_id=True),
        dev("Tessmor", 4, 5, payload_address=device_address(9)),
        dev("Tessmor", 5, 6, duplicate=3),
        dev("Pimbrel", 5, 7, duplicate=2),
    ]

    def test_short_late_and_foreign_answers_are_dropped(self):
        results = self.search("Tessmor", "Pimbrel")
        self.assertEqual(self.serials(results["Tessmor"]), ["KRV06000000001", "KRV06000000005", "KRV06000000006"])
        named = {r["serial"]: r for r in results["Tessmor"]["records"]}["KRV06000000005"]
        self.assertEqual(named["address"], device_address(9), "listed at the address its answer names")
        self.assertEqual(self.serials(results["Pimbrel"]), ["KRV03000000007", "KRV03000000007"],
                         "the first revision keeps a device's repeated answers")


class OpenLink(LanCase):
    devices = [dev("Halvar", 0, 1)]

    def test_search_leaves_an_open_links_datagrams_to_it(self):
        # The probe holds 50001 the way an open command link does while the device
        # keeps sending to it; every datagram must reach the link, and the device
        # must still be found.

        def device_traffic():
            script = ("import socket,time\n"
                      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                      "s.bind(('%s',0))\n"
                      "for i in range(40):\n"
                      "    s.sendto(b'reply',('%s',50001)); time.sleep(0.01)\n" % (device_address(0), HOST_ADDRESS))
            subprocess.run(self.lan.radio_command([sys.executable, "-c", script]), check=True)

        results = self.search("Halvar", hold=(50001, 40), traffic=device_traffic)
        self.assertEqual(self.serials(results["Halvar"]), ["KRV05000000001"])
        self.assertEqual(results["held"]["held"], 40)


if __name__ == "__main__":
    unittest.main()
