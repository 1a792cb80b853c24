"""Simulators only ever bind or send inside the test's own networks: loopback and
the private test LAN 10.77.0.0/24 that the tests build in their own namespaces."""

import ipaddress

_ALLOWED = (ipaddress.ip_network("127.0.0.0/8"), ipaddress.ip_network("10.77.0.0/24"))


class ForbiddenAddress(ValueError):
    pass


def allowed(address):
    """True for an address a simulator may use (0.0.0.0 only as a bind address)."""
    try:
        ip = ipaddress.ip_address(address)
    except ValueError:
        return False
    return any(ip in net for net in _ALLOWED)


def check_bind(address):
    if address in ("", "0.0.0.0"):
        return
    if not allowed(address):
        raise ForbiddenAddress("refusing to bind outside loopback and the test LAN: %s" % address)


def check_send(address):
    if not allowed(address):
        raise ForbiddenAddress("refusing to send outside loopback and the test LAN: %s" % address)
