"""Upstream servers that fail: the bounded time a client waits for its
answer (query_deadline), the memory of failing addresses (held back after
two failures in a row, one probe per back-off, recovery) and stale answers
(serve_stale_max, stale_answer_timeout, the failure-recheck time), prefetch
of popular names before they run out, and the status report of it all.
Time-outs are small configured values; every upstream is a fake server on
loopback."""

import re
import socket
import time

import dns.rcode
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section
from test_cache_file_restart import T_A, cache_file, entry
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
        assert len(dead.wait_for(3, timeout=1)) == 3, "one probe when the back-off ends"
        err = d.stderr()
        assert err.count(f"Upstream server {dead.host}:{dead.port} failed") == 1
        assert err.count(f"Upstream server {dead.host}:{dead.port} held back for 1000 ms") == 1
        assert d.stop() == 0


def test_silent_forwarder_is_not_waited_for_until_it_answers_again(rilvo_factory):
    with FakeDNS() as up:
        up.answer("back.example.", "A", "192.0.2.9")
        up.drop_all = True
        d = start(rilvo_factory, up, "status_ctl = on;", timeout=1)
        for name in ("a.example.", "b.example."):
            reply, elapsed = timed_query(d, name)
            assert reply.rcode() == dns.rcode.SERVFAIL and 0.8 <= elapsed < 1.8
        for name in ("c.example.", "back.example."):
            reply, elapsed = timed_query(d, name)
            assert reply.rcode() == dns.rcode.SERVFAIL and elapsed < 0.1
        assert len(up.queries) == 2
        status = d.ctl("status").stdout
        assert re.search(rf"server {up.host}:{up.port}: held back for \d+ ms, smoothed rtt -, 2 failures in a row\n",
                         status), status
        for line in ("Query deadline: 5\n", "Longest hold-back of a failing server: 120\n",
                     "Serve stale data up to: 86400\n", "Stale answer timeout (ms): 1800\n", "Prefetch: off\n"):
            assert "\t" + line in status
        up.drop_all = False
        time.sleep(1.2)
        reply, elapsed = timed_query(d, "back.example.")  # sends the probe, answered at once
        assert elapsed < 0.1
        assert len(up.wait_for(3, timeout=1)) == 3
        time.sleep(0.2)
        reply, elapsed = timed_query(d, "back.example.")
        assert reply.rcode() == dns.rcode.NOERROR and reply.answer[0][0].to_text() == "192.0.2.9"
        assert f"Upstream server {up.host}:{up.port} answers again." in d.stderr()
        assert re.search(rf"server {up.host}:{up.port}: usable, smoothed rtt \d+ ms, 0 failures in a row\n",
                         d.ctl("status").stdout)
        assert d.stop() == 0


# ---- serve-stale ----

CF_NOPURGE = 0x20


def cached_a(name, address, expired_ago, cflags=0, ttl=60):
    """A cache-file entry of name's A set whose time ran out expired_ago
    seconds ago (a TTL below 120 counts as 120)."""
    ts = int(time.time()) - max(ttl, 120) - expired_ago
    return entry(name, [(T_A, cflags, ttl, ts, [socket.inet_aton(address)])])


def start_with_cache(rilvo_factory, up, entries, *options, timeout=2):
    config = global_section("query_method = udp_only;", *options) + fake_server_section(timeout) + PROBE
    d = rilvo_factory(config.replace("{up_host}", up.host).replace("{up_port}", str(up.port)))
    (d.cache_dir / "rilvo.cache").write_bytes(cache_file(entries))
    d.start()
    d.probe_dns(qname="probe.local.test.")
    return d


# (expired how long ago, serve_stale_max, stale data answered)
STALE_CASES = [
    (80, "1d", True),
    (80, "60", False),   # ran out too long ago
    (80, "0", False),    # serve-stale off
]


@pytest.mark.parametrize("expired_ago,keep,answered", STALE_CASES)
def test_stale_answer_when_the_server_is_silent(rilvo_factory, expired_ago, keep, answered):
    with FakeDNS() as up:
        up.drop_all = True
        d = start_with_cache(rilvo_factory, up, [cached_a("old.example.", "192.0.2.5", expired_ago)],
                             f"serve_stale_max = {keep};", "stale_answer_timeout = 300;", "query_deadline = 1;")
        reply, elapsed = timed_query(d, "old.example.")
        if not answered:
            assert reply.rcode() == dns.rcode.SERVFAIL and elapsed >= 0.9
            return
        assert reply.rcode() == dns.rcode.NOERROR and 0.25 <= elapsed < 0.8
        assert reply.answer[0][0].to_text() == "192.0.2.5" and reply.answer[0].ttl == 30
        # The refresh fails when the server's timeout ends; for 30 s the name
        # is then answered stale at once, without asking upstream.
        time.sleep(2.2)
        asked = len(up.queries)
        for _ in range(3):
            reply, elapsed = timed_query(d, "old.example.")
            assert reply.answer[0].ttl == 30 and elapsed < 0.1
        assert len(up.queries) == asked
        assert d.stop() == 0


def test_default_settings_with_one_silent_forwarder(rilvo_factory):
    """Kept data (purge_cache off) whose time ran out: TTL 30 within 2.5 s;
    an uncached name: SERVFAIL within 5.5 s; then, the server held back,
    both at once."""
    with FakeDNS() as up:
        up.drop_all = True
        d = start_with_cache(rilvo_factory, up, [cached_a("kept.example.", "192.0.2.6", 60, CF_NOPURGE)],
                             timeout=120)
        reply, elapsed = timed_query(d, "new.example.")
        assert reply.rcode() == dns.rcode.SERVFAIL and 4.9 <= elapsed < 5.5
        reply, elapsed = timed_query(d, "kept.example.")
        assert reply.answer[0][0].to_text() == "192.0.2.6" and reply.answer[0].ttl == 30
        assert 1.7 <= elapsed < 2.5
        for name, rcode in (("other.example.", dns.rcode.SERVFAIL), ("kept.example.", dns.rcode.NOERROR)):
            reply, elapsed = timed_query(d, name)
            assert reply.rcode() == rcode and elapsed < 0.1, (name, elapsed)
        assert d.stop() == 0


# ---- prefetch ----

# (prefetch, proc_limit, the hot name refreshed)
PREFETCH_CASES = [
    ("on", 40, True),
    ("off", 40, False),
    ("on", 1, False),   # a refresh never takes the last free query thread
]


@pytest.mark.parametrize("prefetch,proc_limit,refreshed", PREFETCH_CASES)
def test_prefetch_refreshes_a_hot_name_before_it_runs_out(rilvo_factory, prefetch, proc_limit, refreshed):
    with FakeDNS() as up:
        up.answer("hot.example.", "A", "192.0.2.8", ttl=3600)
        hot = entry("hot.example.", [(T_A, 0, 300, int(time.time()) - 280, [socket.inet_aton("192.0.2.8")])])
        d = start_with_cache(rilvo_factory, up, [hot], f"prefetch = {prefetch};", f"proc_limit = {proc_limit};")
        for _ in range(2):
            assert d.query("hot.example.").answer[0].ttl <= 20, "the last tenth of 300 s"
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and not up.queries:
            time.sleep(0.05)
        time.sleep(0.3)
        assert len(up.queries) == (1 if refreshed else 0)
        if refreshed:
            assert d.query("hot.example.").answer[0].ttl > 3000
            assert len(up.queries) == 1
        assert d.stop() == 0
