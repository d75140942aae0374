"""The daemon resolving from the root servers through delegations that go
wrong, against the hierarchy of authority.py: when no usable server is left
the client gets SERVFAIL and nothing is cached for the name; a server's
error code never reaches the client; an AA flag does not make a referral an
answer; an answer beats a referral read first; and a resolution starts at
the closest cached delegation, with the child's address of a server kept
over its parent's glue."""

import time

import dns.rcode
import dns.rdatatype
import pytest

import authority
from authority import hierarchy  # noqa: F401 (fixture)
from fakedns import FakeDNS
from harness import fake_server_section, global_section

pytestmark = pytest.mark.skipif(not authority.can_serve_port_53(),
                                reason="needs nsd and root to serve port 53 on loopback")

CONFIG = global_section("status_ctl = on;", "query_method = udp_only;", "par_queries = %d;") + authority.ROOT_SERVER_SECTION


def start_resolver(rilvo_factory, par_queries=1):
    d = rilvo_factory(CONFIG % par_queries).start()
    d.probe_dns()
    return d


@pytest.fixture
def resolver(hierarchy, rilvo_factory):
    return start_resolver(rilvo_factory)


def addresses(reply, name):
    return sorted(rd.to_text() for rrset in reply.answer if rrset.name.to_text() == name
                  and rrset.rdtype == dns.rdatatype.A for rd in rrset)


def cached(resolver, name):
    out = resolver.ctl("dump", name)
    assert out.returncode == 0, out.stderr
    return f"Could not find {name} in the cache." not in out.stdout


# (name, why no server can answer it)
NO_USABLE_SERVER = [
    ("www.cycle-a.tst.", "the name servers of two zones lie in each other"),
    ("www.ghost.tst.", "the name server's name does not exist"),
    ("www.v6only.tst.", "the name server has an IPv6 address only"),
    ("www.selfref.tst.", "the delegated server refers back to itself"),
    ("www.refused.tst.", "the only server answers REFUSED"),
    ("www.notauth.tst.", "the only server answers NOTAUTH"),
    ("www.servfail.tst.", "the only server answers SERVFAIL"),
    ("www.side.aaref.tst.", "an AA referral to the server's own zone"),
    ("www.up.aaref.tst.", "an AA referral upwards"),
]


@pytest.mark.parametrize("name,why", NO_USABLE_SERVER, ids=[n for n, _ in NO_USABLE_SERVER])
def test_no_usable_server_is_servfail_and_nothing_is_cached(resolver, name, why):
    for _ in range(2):  # the second time is not answered from the cache either
        reply = resolver.query(name, "A", timeout=8)
        assert (dns.rcode.to_text(reply.rcode()), reply.answer) == ("SERVFAIL", []), why
    assert not cached(resolver, name), why


# (name, address, SOA owner in authority or None)
ANSWERED = [
    ("www.halflame.tst.", ["192.0.2.40"], None),        # a refusing server, then a working one
    ("ns1.example.tst.", [authority.EXAMPLE_IP], None),  # a name server's own address, glue at hand
    ("www.down.aaref.tst.", ["192.0.2.80"], None),      # an AA referral down is followed
    ("nodata.aaref.tst.", [], "aaref.tst."),            # AA and an SOA: no data
    ("bare.aaref.tst.", [], None),                      # AA, empty authority: no data
]


@pytest.mark.parametrize("name,expected,soa", ANSWERED, ids=[n for n, _, _ in ANSWERED])
def test_servers_that_can_answer(resolver, name, expected, soa):
    reply = resolver.query(name, "A", timeout=8)
    assert (dns.rcode.to_text(reply.rcode()), addresses(reply, name)) == ("NOERROR", expected)
    if soa:
        assert [r.name.to_text() for r in reply.authority if r.rdtype == dns.rdatatype.SOA] == [soa]


@pytest.mark.parametrize("rcode", ["REFUSED", "NOTAUTH", "FORMERR", "NOTIMP"])
def test_a_forwarders_error_code_is_not_passed_on(rilvo_factory, rcode):
    with FakeDNS() as up:
        up.answer("www.example.com.", "A", rcode=rcode)
        conf = (global_section("query_method = udp_only;") + fake_server_section(timeout=1)) \
            .replace("{up_host}", up.host).replace("{up_port}", str(up.port))
        d = rilvo_factory(conf).start()
        d.probe_dns()
        assert dns.rcode.to_text(d.query("www.example.com.", "A").rcode()) == "SERVFAIL"


def test_answer_beats_a_referral_read_first(hierarchy, rilvo_factory):
    # race.tst.'s first server refers www.race.tst. to the silent server at
    # once; the second answers after 0.3 s, within the parallel window.
    d = start_resolver(rilvo_factory, par_queries=2)
    start = time.monotonic()
    reply = d.query("www.race.tst.", "A", timeout=8)
    assert (dns.rcode.to_text(reply.rcode()), addresses(reply, "www.race.tst.")) == ("NOERROR", ["192.0.2.61"])
    assert time.monotonic() - start < 0.9  # the silent server was not waited for


def test_resolution_starts_at_the_closest_cached_delegation(resolver, hierarchy):
    scripted = hierarchy.scripted  # deep.tst.'s server delegates sub.deep.tst.
    assert addresses(resolver.query("www.sub.deep.tst."), "www.sub.deep.tst.") == ["192.0.2.70"]
    assert any(q.qname == "www.sub.deep.tst." for q in scripted.queries)
    scripted.clear_log()
    assert addresses(resolver.query("www2.sub.deep.tst."), "www2.sub.deep.tst.") == ["192.0.2.71"]
    assert [q.qname for q in scripted.queries] == []


def test_child_address_of_a_server_beats_the_parent_glue(resolver):
    # tst. gives ns.glue.tst. the glue of one server, glue.tst. itself the
    # address of another, which alone answers www.glue.tst. with .51.
    child = [authority.SCRIPTED_IP]
    assert addresses(resolver.query("ns.glue.tst."), "ns.glue.tst.") == child  # not the glue
    resolver.query("glue.tst.", "NS")  # the parent's referral brings the glue again
    assert addresses(resolver.query("www.glue.tst."), "www.glue.tst.") == ["192.0.2.51"]
    assert addresses(resolver.query("ns.glue.tst."), "ns.glue.tst.") == child
