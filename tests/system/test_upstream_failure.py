"""Upstream servers that fail: the bounded time a client waits for its
answer (query_deadline), and the memory of failing addresses (held back
after two failures in a row, one probe per back-off, recovery). Time-outs
are small configured values; every upstream is a fake server on loopback."""

import time

import dns.rcode
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section
from test_faults import FAILOVER_SERVER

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




def break_server(up, mode, names):
    for name in names:
        if mode == "refused":
            up.answer(name, "A", rcode="REFUSED")
        elif mode == "slow":
            up.misbehave(name, "A", "delay", seconds=3)
        else:
            up.misbehave(name, "A", "drop")


def quick_answers(d, names, address):
    for name in names:
        reply, elapsed = timed_query(d, name)
        assert reply.rcode() == dns.rcode.NOERROR and reply.answer[0][0].to_text() == address
        assert elapsed < 0.3, f"{name} took {elapsed:.2f}s"


# (what the first address does, how long a query waits for it)
FAILURES = [("drop", 1.0), ("refused", 0.0), ("slow", 1.0)]


@pytest.mark.parametrize("mode,wait", FAILURES)
def test_failing_address_is_held_back_and_probed_once_per_back_off(rilvo_factory, mode, wait):
    names = [f"n{i}.example." for i in range(9)]
    with FakeDNS(host="127.0.0.11") as dead, FakeDNS(host="127.0.0.12", port=dead.port) as live:
        for name in names:
            dead.answer(name, "A", "192.0.2.1")
            live.answer(name, "A", "192.0.2.2")
        break_server(dead, mode, names)
        server = FAILOVER_SERVER.replace("FIRST", dead.host).replace("SECOND", live.host).replace("UPPORT", str(dead.port))
        d = start(rilvo_factory, dead, "par_queries = 1;", server=server)
        for name in names[:2]:
            reply, elapsed = timed_query(d, name)
            assert reply.answer[0][0].to_text() == "192.0.2.2"
            assert wait * 0.8 <= elapsed < wait + 0.8
        assert len(dead.queries) == 2
        held_since = time.monotonic()
        quick_answers(d, names[2:5], "192.0.2.2")
        assert len(dead.queries) == 2, "a held-back address got a client query"
        time.sleep(max(0.0, held_since + 1.2 - time.monotonic()))
        quick_answers(d, names[5:8], "192.0.2.2")
        assert len(dead.queries) == 3, "one probe when the back-off ends"
        err = d.stderr()
        assert err.count(f"Upstream server {dead.host}:{dead.port} failed") == 1
        assert err.count(f"Upstream server {dead.host}:{dead.port} held back for 1000 ms") == 1
        assert d.stop() == 0


def test_silent_forwarder_is_not_waited_for_until_it_answers_again(rilvo_factory):
    with FakeDNS() as up:
        up.answer("back.example.", "A", "192.0.2.9")
        up.drop_all = True
        d = start(rilvo_factory, up, "query_deadline = 5;", timeout=1)
        for name in ("a.example.", "b.example."):
            reply, elapsed = timed_query(d, name)
            assert reply.rcode() == dns.rcode.SERVFAIL and 0.8 <= elapsed < 1.8
        for name in ("c.example.", "back.example."):
            reply, elapsed = timed_query(d, name)
            assert reply.rcode() == dns.rcode.SERVFAIL and elapsed < 0.1
        assert len(up.queries) == 2
        up.drop_all = False
        time.sleep(1.2)
        reply, elapsed = timed_query(d, "back.example.")  # sends the probe, answered at once
        assert elapsed < 0.1 and len(up.queries) == 3
        time.sleep(0.2)
        reply, elapsed = timed_query(d, "back.example.")
        assert reply.rcode() == dns.rcode.NOERROR and reply.answer[0][0].to_text() == "192.0.2.9"
        assert f"Upstream server {up.host}:{up.port} answers again." in d.stderr()
        assert d.stop() == 0
