"""A private test LAN for the network drivers' tests.

Device discovery broadcasts to each interface's broadcast address, which loopback
lacks. TestLan builds a small LAN inside the network namespace the test already
runs in (the caller's own private namespace, never the machine's):

- this namespace is the server's host: one veth end with 10.77.0.1/24;
- a child namespace (`unshare --net sleep infinity`) is the radio host: the other
  veth end with 10.77.0.2/24 and one more address per further simulated device.

Everything sent on it stays between the two namespaces, and the child namespace
with its veth end disappears with its process. Creating the LAN needs root in the
current namespace (real or mapped): `TestLan.available()` tells whether it can be
built, and `TestLan.skip_reason()` why not.
"""
import os
import subprocess
import time

from . import netguard

HOST_ADDRESS = "10.77.0.1"
BROADCAST = "10.77.0.255"
PREFIX = 24


def device_address(index):
    """Address of the index-th simulated device (0 -> 10.77.0.2)."""
    return "10.77.0.%d" % (2 + index)


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestLanError(RuntimeError):
    pass


class TestLan:
    def __init__(self, devices=1):
        if not 1 <= devices <= 200:
            raise ValueError("devices must be 1..200")
        self.addresses = [device_address(i) for i in range(devices)]
        self.radio = None
        # Unique per process so that LANs of parallel tests never meet by name;
        # they still each need a namespace of their own for the addresses.
        tag = "%x" % (os.getpid() & 0xFFFFF)
        self.host_if = "vkh" + tag
        self.radio_if = "vkr" + tag

    @staticmethod
    def skip_reason():
        if os.geteuid() != 0:
            return "the test LAN needs root in its network namespace (run the test in unshare --net)"
        for tool in ("ip", "unshare", "nsenter"):
            if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"]):
                return "the test LAN needs %s" % tool
        return None

    @classmethod
    def available(cls):
        return cls.skip_reason() is None

    def up(self):
        for address in self.addresses + [HOST_ADDRESS]:
            netguard.check_bind(address)
        self.radio = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        try:
            self._wait_for_namespace()
            _run(["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.radio_if,
                  "netns", str(self.radio.pid)])
            _run(["ip", "addr", "add", "%s/%d" % (HOST_ADDRESS, PREFIX), "brd", "+", "dev", self.host_if])
            _run(["ip", "link", "set", self.host_if, "up"])
            script = ["ip link set lo up",
                      "ip addr add %s/%d brd + dev %s" % (self.addresses[0], PREFIX, self.radio_if)]
            script += ["ip addr add %s/%d dev %s" % (a, PREFIX, self.radio_if) for a in self.addresses[1:]]
            script.append("ip link set %s up" % self.radio_if)
            _run(self.radio_command(["sh", "-ec", " && ".join(script)]))
            self._wait_for_link()
        except Exception:
            self.down()
            raise
        return self

    def radio_command(self, argv):
        """argv run inside the radio host's namespace."""
        return ["nsenter", "--net=/proc/%d/ns/net" % self.radio.pid] + list(argv)

    def popen_radio(self, argv, **kwargs):
        return subprocess.Popen(self.radio_command(argv), **kwargs)

    def down(self):
        if self.radio is not None:
            self.radio.kill()
            self.radio.wait()
            self.radio = None
        # The veth pair goes with the radio namespace; this only covers a half-built LAN.
        subprocess.run(["ip", "link", "del", self.host_if], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()

    def _wait_for_namespace(self):
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if os.readlink("/proc/%d/ns/net" % self.radio.pid) != own:
                    return
            except OSError:
                pass
            if self.radio.poll() is not None:
                break
            time.sleep(0.005)
        raise TestLanError("the radio namespace did not come up")

    def _wait_for_link(self):
        # veth needs a moment before it carries traffic; wait until the address is usable.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            out = subprocess.run(["ip", "-o", "addr", "show", "dev", self.host_if],
                                 capture_output=True, text=True).stdout
            if "tentative" not in out and "inet " in out:
                state = subprocess.run(["ip", "-o", "link", "show", "dev", self.host_if],
                                       capture_output=True, text=True).stdout
                if "LOWER_UP" in state:
                    return
            time.sleep(0.01)
        raise TestLanError("the test LAN link did not come up")
