"""The daemon resolving from the root servers down, against the authoritative
hierarchy of authority.py: its answers agree with what dig gets from the
authoritative servers, CNAME chains cross zones, a CNAME loop is SERVFAIL with
each record once, NXDOMAIN carries the zone's SOA (after a CNAME chain too,
with the chain), and a silent server only delays the answer."""

import time

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

import authority
from authority import hierarchy  # noqa: F401 (fixture)
from harness import global_section

pytestmark = pytest.mark.skipif(not authority.can_serve_port_53(),
                                reason="needs nsd and root to serve port 53 on loopback")

CONFIG = global_section("query_method = %s;", "par_queries = 1;") + authority.ROOT_SERVER_SECTION

QUERIES = [
    ("host.example.tst.", "A"),
    ("host.example.tst.", "TXT"),
    ("host.example.tst.", "MX"),
    ("mail.example.tst.", "MX"),
    ("www.other.tst.", "A"),
    ("nope.example.tst.", "A"),
    ("example.tst.", "NS"),
    ("ns-other.example.tst.", "A"),
]


@pytest.fixture(params=["udp_only", "tcp_only"])
def resolver(request, hierarchy, rilvo_factory):
    d = rilvo_factory(CONFIG % request.param).start()
    d.probe_dns()
    return d


def items_of(reply, name, rtype):
    """Sorted "TYPE rdata" texts of the answer records owned by name."""
    out = []
    for rrset in reply.answer:
        if rrset.name.to_text().lower() != name.lower():
            continue
        typ = dns.rdatatype.to_text(rrset.rdtype)
        if typ in (rtype, "CNAME"):
            out += [f"{typ} {rd.to_text()}" for rd in rrset]
    return sorted(out)


def test_answers_agree_with_the_authoritative_servers(resolver):
    for name, rtype in QUERIES:
        reply = resolver.query(name, rtype)
        status, expected = authority.dig(name, rtype)
        assert dns.rcode.to_text(reply.rcode()) == status, (name, rtype)
        assert items_of(reply, name, rtype) == expected, (name, rtype)


def test_cname_chain_crosses_zones(resolver):
    reply = resolver.query("alias.example.tst.", "A")
    assert reply.rcode() == dns.rcode.NOERROR
    assert items_of(reply, "alias.example.tst.", "A") == ["CNAME www.other.tst."]
    assert items_of(reply, "www.other.tst.", "A") == ["A 192.0.2.20"]


@pytest.mark.parametrize("name,chain", [
    ("a.loop.tst.", [("a.loop.tst.", "b.loop.tst."), ("b.loop.tst.", "a.loop.tst.")]),
    ("self.loop.tst.", [("self.loop.tst.", "self.loop.tst.")]),
])
def test_cname_loop_is_a_server_failure(resolver, name, chain):
    for _ in range(2):  # resolved, then from the cache
        q = dns.message.make_query(name, "A")
        wire = dns.query.udp(q, resolver.host, port=resolver.port, timeout=5).to_wire()
        reply = dns.message.from_wire(wire, one_rr_per_rrset=True)
        assert reply.rcode() == dns.rcode.SERVFAIL
        assert [(rr.name.to_text(), rr[0].target.to_text()) for rr in reply.answer] == chain


@pytest.mark.parametrize("name,chain", [
    ("dangling.loop.tst.", [("dangling.loop.tst.", "gone.loop.tst.")]),
    ("chain.loop.tst.", [("chain.loop.tst.", "dangling.loop.tst."), ("dangling.loop.tst.", "gone.loop.tst.")]),
])
def test_nxdomain_after_a_cname_chain_keeps_the_chain(resolver, name, chain):
    for _ in range(2):  # resolved, then from the cache
        reply = resolver.query(name, "A")
        assert reply.rcode() == dns.rcode.NXDOMAIN
        assert [(rr.name.to_text(), rr[0].target.to_text()) for rr in reply.answer] == chain
        assert [(rr.name.to_text(), rr.rdtype) for rr in reply.authority] == [("loop.tst.", dns.rdatatype.SOA)]
    reply = resolver.query(name, "CNAME")
    assert reply.rcode() == dns.rcode.NOERROR and reply.answer[0][0].target.to_text() == chain[0][1]


def test_nxdomain_carries_the_zone_soa(resolver):
    reply = resolver.query("nope.example.tst.", "A")
    assert reply.rcode() == dns.rcode.NXDOMAIN
    soa = [r for r in reply.authority if r.rdtype == dns.rdatatype.SOA]
    assert soa and soa[0].name.to_text() == "example.tst."


def test_silent_server_delays_but_does_not_stop_the_answer(resolver):
    start = time.monotonic()
    reply = resolver.query("www.lame.tst.", "A", timeout=5)
    assert items_of(reply, "www.lame.tst.", "A") == ["A 192.0.2.30"]
    assert time.monotonic() - start >= 0.9  # the silent server is asked first
    start = time.monotonic()
    assert items_of(resolver.query("www.lame.tst.", "A"), "www.lame.tst.", "A") == ["A 192.0.2.30"]
    assert time.monotonic() - start < 0.5  # from the cache now
