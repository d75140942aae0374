"""Upstream servers that fail: the bounded time a client waits for its
answer (query_deadline). Time-outs are small configured values; every
upstream is a fake server on loopback."""

import time

import dns.rcode
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

PROBE = 'rr {{ name = probe.local.test.; a = 10.9.9.9; }}\n'


def start(rilvo_factory, up, *options, timeout=10, server=None):
    config = global_section("query_method = udp_only;", *options) + (server or fake_server_section(timeout)) + PROBE
    d = rilvo_factory(config.replace("{up_host}", up.host).replace("{up_port}", str(up.port))).start()
    d.probe_dns(qname="probe.local.test.")
    return d


def timed_query(d, name, rdtype="A", timeout=15):
    begin = time.monotonic()
    reply = d.query(name, rdtype, timeout=timeout)
    return reply, time.monotonic() - begin


# (query_deadline, section timeout, shortest and longest wait for SERVFAIL)
DEADLINES = [
    ("1", 6, 0.9, 1.6),   # the deadline comes first
    ("0", 2, 1.9, 2.8),   # off: the server's own timeout
    ("5", 2, 1.9, 2.8),   # the timeout comes first
]


@pytest.mark.parametrize("deadline,timeout,shortest,longest", DEADLINES)
def test_deadline_bounds_the_wait_of_a_client(rilvo_factory, deadline, timeout, shortest, longest):
    with FakeDNS() as up:
        up.drop_all = True
        d = start(rilvo_factory, up, f"query_deadline = {deadline};", timeout=timeout)
        reply, elapsed = timed_query(d, "www.example.")
        assert reply.rcode() == dns.rcode.SERVFAIL
        assert shortest <= elapsed < longest, f"SERVFAIL after {elapsed:.2f}s"
        assert d.stop() == 0


@pytest.mark.parametrize("tcp", [False, True])
def test_answer_after_the_deadline_still_fills_the_cache(rilvo_factory, tcp):
    with FakeDNS() as up:
        up.answer("late.example.", "A", "192.0.2.7", ttl=3600)
        up.misbehave("late.example.", "A", "delay", seconds=2)
        d = start(rilvo_factory, up, "query_deadline = 1;")
        begin = time.monotonic()
        reply = d.query("late.example.", tcp=tcp, timeout=5)
        assert reply.rcode() == dns.rcode.SERVFAIL and time.monotonic() - begin < 1.6
        time.sleep(1.5)
        reply, elapsed = timed_query(d, "late.example.")
        assert reply.rcode() == dns.rcode.NOERROR and elapsed < 0.5
        assert [rd.to_text() for rd in reply.answer[0]] == ["192.0.2.7"]
        assert len(up.queries) == 1
        assert d.stop() == 0
