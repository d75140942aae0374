"""Plain cache misses asked upstream by the UDP receivers themselves, without
a query thread: the status report counts them, and the cases they end
themselves (no reply in the server's time, an error reply, a name error) or
hand to the query threads (a truncated reply to go on with over TCP, a CNAME
whose target the reply lacks) answer as the query threads answer them."""

import re
import time

import dns.flags
import dns.rcode
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

CONFIG = global_section("status_ctl = on;", "query_method = {method};") + fake_server_section(timeout=1) + \
    "rr {{ name = probe.local.test.; a = 10.9.9.9; }}\n"
Q = "miss.example.com."


def start(rilvo_factory, up, method="udp_only", extra=""):
    conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)).replace("{method}", method)
    d = rilvo_factory(conf.replace("status_ctl = on;", "status_ctl = on;\n" + extra)).start()
    d.probe_dns(qname="probe.local.test.")
    return d


def counts(d):
    """(answered by the receivers, handed over, handed to the query threads in all)."""
    out = d.ctl("status").stdout
    m = re.search(r"(\d+) queries answered by the receivers after their own upstream query \((\d+) handed over", out)
    spawned = int(re.search(r"(\d+) query threads spawned in total", out)[1])
    return (int(m[1]), int(m[2]), spawned) if m else (0, 0, spawned)


def a_of(reply):
    return sorted(rr.to_text() for rrset in reply.answer for rr in rrset)


def plain(up):
    up.answer(Q, "A", "192.0.2.1")


def name_error(up):
    up.answer(Q, "A", rcode="NXDOMAIN", aa=True, authority=["example.com. 300 SOA ns. host. 1 2 3 4 300"])


def refused(up):
    pass  # the fake's default: REFUSED


def silent(up):
    up.misbehave(Q, "A", "drop")


def truncated(up):
    up.answer(Q, "A", "192.0.2.1")
    up.misbehave(Q, "A", "truncate", transport="udp")


def cname_elsewhere(up):
    up.answer(Q, "A", answer=[f"{Q} 300 CNAME t.example.org."])
    up.answer("t.example.org.", "A", "192.0.2.2")


# (case, query_method, fake's behaviour, rcode, answer records, seconds at least/below, (receivers, handed over))
CASES = [
    ("answer", "udp_only", plain, dns.rcode.NOERROR, ["192.0.2.1"], (0, 0.5), (1, 0)),
    ("name error", "udp_only", name_error, dns.rcode.NXDOMAIN, [], (0, 0.5), (1, 0)),
    ("error reply", "udp_only", refused, dns.rcode.SERVFAIL, [], (0, 0.5), (1, 0)),
    ("no reply in the server's time", "udp_only", silent, dns.rcode.SERVFAIL, [], (0.9, 1.8), (1, 0)),
    ("truncated, asked again over TCP", "udp_tcp", truncated, dns.rcode.NOERROR, ["192.0.2.1"], (0, 0.5), (0, 1)),
    ("CNAME to a name the reply lacks", "udp_only", cname_elsewhere, dns.rcode.NOERROR,
     ["192.0.2.2", "t.example.org."], (0, 0.5), (0, 1)),
]


@pytest.mark.parametrize("case,method,behave,rcode,records,seconds,taken", CASES, ids=[c[0] for c in CASES])
def test_miss_asked_by_the_receiver_answers_as_a_query_thread_does(rilvo_factory, case, method, behave, rcode,
                                                                   records, seconds, taken):
    with FakeDNS() as up:
        behave(up)
        d = start(rilvo_factory, up, method)
        t0 = time.monotonic()
        r = d.query(Q, timeout=5)
        elapsed = time.monotonic() - t0
        assert r.rcode() == rcode, case
        assert a_of(r) == records, case
        assert seconds[0] <= elapsed < seconds[1], f"{case}: {elapsed:.2f}s"
        receivers, handed, spawned = counts(d)
        assert (receivers, handed) == taken, case
        assert spawned == handed, "only what was handed over went to a query thread"
        # The answer came into the cache as a query thread's does.
        if rcode != dns.rcode.SERVFAIL:
            up.clear_log()
            assert a_of(d.query(Q)) == records and not up.queries, case


def test_deadline_shorter_than_the_servers_time_keeps_misses_on_the_query_threads(rilvo_factory):
    # The query threads answer at the client's deadline, before the server's
    # time ends; the receivers do not wait for them.
    with FakeDNS() as up:
        plain(up)
        conf = CONFIG.replace("timeout = 1;", "timeout = 3;")
        conf = conf.replace("{up_host}", up.host).replace("{up_port}", str(up.port)).replace("{method}", "udp_only")
        d = rilvo_factory(conf.replace("status_ctl = on;", "status_ctl = on;\nquery_deadline = 2;")).start()
        d.probe_dns(qname="probe.local.test.")
        assert a_of(d.query(Q)) == ["192.0.2.1"]
        assert counts(d) == (0, 0, 1)


def test_status_counts_one_upstream_socket_per_udp_query(rilvo_factory):
    with FakeDNS() as up:
        names = [f"s{i}.example.com." for i in range(12)]
        for n in names:
            up.answer(n, "A", "192.0.2.9")
        d = start(rilvo_factory, up)
        for n in names:
            assert d.query(n).answer
            time.sleep(0.02)  # the pool refills between queries
        line = next(l for l in d.ctl("status").stdout.splitlines() if "upstream udp sockets" in l)
        ready, own = map(int, re.match(r"(\d+) upstream udp sockets taken ready from the pool, (\d+) opened on "
                                       r"the query's path\.$", line).groups())
        assert ready + own == len(up.queries) == len(names), line
        assert ready > 0, "the pool serves once it has seen the demand"


@pytest.mark.parametrize("strings", [1, 12])  # a reply of about 300 bytes, and one of about 3 KiB
def test_answers_of_the_receivers_small_and_large_arrive_whole(rilvo_factory, strings):
    texts = [f'"{chr(97 + i) * 240}"' for i in range(strings)]
    with FakeDNS() as up:
        up.answer(Q, "TXT", " ".join(texts))
        conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
        conf = conf.replace("{method}", "udp_only")
        conf = conf.replace("status_ctl = on;", "status_ctl = on;\nudpbufsize = 4096;")
        d = rilvo_factory(conf.replace("proxy_only = on;", "proxy_only = on;\n    edns_query = on;")).start()
        d.probe_dns(qname="probe.local.test.")
        for _ in range(2):  # asked upstream by the receiver, then from the cache
            r = d.query(Q, "TXT", use_edns=0, payload=4096)
            assert not r.flags & dns.flags.TC
            assert [s.decode() for rr in r.answer for rd in rr for s in rd.strings] == \
                [t.strip('"') for t in texts]
        assert counts(d)[0] == 1
