"""The daemon's counters: `rilvo-ctl stats` after a known mix of cache hits,
misses, local answers and failures shows those figures exactly, and
`stats reset` zeroes them."""

import dns.message
import dns.query
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

CONFIG = global_section("status_ctl = on;", "query_method = udp_tcp;", "min_ttl = 0;") + \
    fake_server_section(timeout=2) + "rr {{ name = local.test.; a = 10.9.9.9; }}\n"


@pytest.fixture
def daemon(rilvo_factory):
    with FakeDNS() as up:
        up.answer("hot.example.", "A", "192.0.2.1", ttl=3600)
        for i in range(100):
            up.answer(f"m{i}.example.", "AAAA", "2001:db8::1", ttl=3600)
        up.answer("gone.example.", "A", rcode="NXDOMAIN",
                  authority=["example. 300 SOA ns.example. host.example. 1 3600 600 86400 300"])
        conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
        d = rilvo_factory(conf).start()
        d.probe_dns(qname="local.test.")
        yield d, up


def stats(d, *args):
    r = d.ctl("stats", *args)
    assert r.returncode == 0, r.stderr
    return {name: int(value) for name, value in (line.split(" ") for line in r.stdout.splitlines())}


def ask(d, name, rdtype="A", tcp=False):
    q = dns.message.make_query(name, rdtype)
    send = dns.query.tcp if tcp else dns.query.udp
    return send(q, d.host, port=d.port, timeout=3)


def test_counts_of_hits_misses_local_answers_and_errors(daemon):
    d, up = daemon
    before = stats(d, "reset")  # the start-up probe
    assert before["num.queries.udp"] >= 1 and before["time.up"] >= 0
    ask(d, "hot.example.")  # the one miss that fills the cache for the hits
    for _ in range(1000):
        ask(d, "hot.example.")
    for i in range(100):
        ask(d, f"m{i}.example.", "AAAA")
    for _ in range(10):
        ask(d, "local.test.", tcp=True)
    ask(d, "gone.example.")
    s = stats(d)
    expected = {
        "num.queries.udp": 1102, "num.queries.tcp": 10,
        "num.query.type.A": 1012, "num.query.type.AAAA": 100,
        "num.answer.rcode.NOERROR": 1111, "num.answer.rcode.NXDOMAIN": 1,
        "num.answer.cache": 1000, "num.answer.upstream": 102, "num.answer.local": 10,
        "num.upstream.queries": 102, "num.queries.malformed": 0, "num.queries.dropped": 0,
    }
    assert {k: s[k] for k in expected} == expected
    assert s["cache.entries"] >= 102 and s["cache.bytes"] > 0 and s["cache.names.added"] >= 102
    assert len(up.queries) == 102
    assert stats(d, "reset")["num.queries.udp"] == 1102, "reset prints the figures it zeroes"
    after = stats(d)
    assert after["num.queries.udp"] == 0 and after["num.answer.cache"] == 0
    assert after["cache.entries"] == s["cache.entries"], "sizes are not counters"


def test_stats_arguments_are_checked(daemon):
    d, _ = daemon
    r = d.ctl("stats", "now")
    assert r.returncode == 2 and "stats takes only the word reset" in r.stderr
