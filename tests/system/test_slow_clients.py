"""Clients that hold connections: slow-drip and idle TCP connections and
dripping or silent control clients do not keep others from being served.
Every loop is bounded in count and time."""

import socket
import struct
import time

import dns.message
import dns.query
import dns.rcode
import pytest

from harness import global_section

CONFIG = global_section("status_ctl = on;", "{qtimeout}", "query_method = udp_only;") + """\
server {{ label = "none"; ip = 127.0.0.254; timeout = 1; uptest = none; }}
rr {{ name = probe.test.; a = 10.9.9.9; }}
"""


def start(rilvo_factory, tcp_qtimeout):
    d = rilvo_factory(CONFIG.replace("{qtimeout}", f"tcp_qtimeout = {tcp_qtimeout};")).start()
    d.probe_dns(qname="probe.test.")
    return d


@pytest.fixture
def daemon(rilvo_factory):
    return start(rilvo_factory, 3)


def tcp_probe(d, timeout=2):
    q = dns.message.make_query("probe.test.", "A")
    return dns.query.tcp(q, d.host, port=d.port, timeout=timeout).rcode() == dns.rcode.NOERROR


def closed_by_peer(s):
    """True when the peer has closed the (non-blocking) socket s."""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def test_slow_drip_tcp_connections_are_cut_and_do_not_block_probes(daemon):
    # 20 connections (the TCP share of the default proc_limit) announce a
    # 65535-byte query and send one byte of it every 0.5 s.
    drips, opened, closed_after = [], {}, {}
    for _ in range(20):
        s = socket.create_connection((daemon.host, daemon.port), timeout=3)
        s.sendall(b"\xff\xff")
        s.setblocking(False)
        opened[s] = time.monotonic()
        drips.append(s)
    answered = []
    deadline = time.monotonic() + 9
    next_probe = time.monotonic()
    while time.monotonic() < deadline and len(closed_after) < len(drips):
        for s in drips:
            if s in closed_after:
                continue
            try:
                s.send(b"x")
            except (BlockingIOError, OSError):
                pass
            if closed_by_peer(s):
                closed_after[s] = time.monotonic() - opened[s]
        if time.monotonic() >= next_probe:
            answered.append(tcp_probe(daemon))
            next_probe = time.monotonic() + 1
        time.sleep(0.5)
    for s in drips:
        s.close()
    assert all(answered) and len(answered) >= 3, answered
    # Each is cut tcp_qtimeout after its first byte at the latest, although it keeps sending.
    assert len(closed_after) == len(drips)
    assert max(closed_after.values()) < 3 + 1.5, closed_after
    assert tcp_probe(daemon)


def test_idle_connections_give_way_to_new_ones(rilvo_factory):
    # With the default tcp_qtimeout of 30 s: the new connection does not wait for it.
    daemon = start(rilvo_factory, 30)
    idle = []
    try:
        for _ in range(100):
            idle.append(socket.create_connection((daemon.host, daemon.port), timeout=3))
        t0 = time.monotonic()
        assert tcp_probe(daemon)
        assert time.monotonic() - t0 < 2
    finally:
        for s in idle:
            s.close()


def test_dripping_and_silent_control_clients_do_not_hold_the_socket(daemon):
    path = str(daemon.cache_dir / "rilvo.status")
    silent = []
    for _ in range(20):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        silent.append(s)
    drip = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    drip.connect(path)
    opened = time.monotonic()
    drip.sendall(struct.pack(">HH", 0x6809, 1000))  # EVAL of a 1000-byte text that never comes whole
    drip.setblocking(False)
    try:
        t0 = time.monotonic()
        r = daemon.ctl("status", timeout=10)
        assert r.returncode == 0 and r.stdout.startswith("rilvo-"), r.stderr
        assert time.monotonic() - t0 < 3
        cut_after = None
        deadline = time.monotonic() + 9
        while time.monotonic() < deadline and cut_after is None:
            try:
                drip.send(b"x")
            except (BlockingIOError, OSError):
                pass
            if closed_by_peer(drip):
                cut_after = time.monotonic() - opened
            time.sleep(0.5)
        assert cut_after is not None and cut_after < 5 + 1.5, cut_after
    finally:
        drip.close()
        for s in silent:
            s.close()
