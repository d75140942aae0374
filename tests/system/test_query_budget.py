"""The query-thread budget seen from outside: the threads a burst of
upstream queries started end again when the daemon is quiet."""

import os
import socket
import time

import dns.message
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

CONFIG = global_section("status_ctl = on;", "query_method = udp_only;", "proc_limit = 40;", "{extra}") + \
    fake_server_section(timeout=3) + "rr {{ name = probe.local.test.; a = 10.9.9.9; }}\n"


@pytest.fixture
def upstream():
    with FakeDNS() as up:
        yield up


def start(rilvo_factory, up, extra):
    conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)).replace("{extra}", extra)
    d = rilvo_factory(conf).start()
    d.probe_dns(qname="probe.local.test.")
    return d


def tasks(d):
    return len(os.listdir(f"/proc/{d.proc.pid}/task"))


def slow_names(up, n, prefix, delay=0.5):
    names = [f"{prefix}{i}.example.com." for i in range(n)]
    for name in names:
        up.answer(name, "A", "192.0.2.7")
        up.misbehave(name, "A", "delay", seconds=delay)
    return names


def ask_at_once(d, names, source="127.0.0.1", timeout=5):
    """Sends one UDP query per name from one socket; returns the replies by name."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(0.2)
        for i, name in enumerate(names):
            q = dns.message.make_query(name, "A")
            q.id = i
            s.sendto(q.to_wire(), (d.host, d.port))
        got, t0 = {}, time.monotonic()
        while len(got) < len(names) and time.monotonic() - t0 < timeout:
            try:
                r = dns.message.from_wire(s.recv(65535))
            except socket.timeout:
                continue
            got[r.question[0].name.to_text()] = r
        return got


def test_threads_of_a_burst_end_when_quiet(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream, "proc_idle_time = 1;")
    before = tasks(d)
    got = ask_at_once(d, slow_names(upstream, 20, "burst"))
    assert len(got) == 20 and all(r.answer for r in got.values())
    assert tasks(d) >= before + 20, "each slow query had a thread"
    t0 = time.monotonic()
    while tasks(d) > before + 4 and time.monotonic() - t0 < 6:
        time.sleep(0.1)
    assert tasks(d) == before + 4, "the reserve of four is left"
    assert "4 query threads exist (4 idle" in d.ctl("status").stdout
    # The reserve takes the next queries without a thread start.
    t0 = time.monotonic()
    got = ask_at_once(d, slow_names(upstream, 3, "later", delay=0))
    assert len(got) == 3 and time.monotonic() - t0 < 0.5
