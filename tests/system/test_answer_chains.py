"""CNAME chains through a forwarding daemon: a loop, or a chain longer than
the hop limit, is answered SERVFAIL with the chain up to the repeat, no record
twice in a section; a name error at the end of a chain keeps the chain, and
the aliases are cached as data. dig, kdig and dnspython parse every reply."""

import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from fakedns import FakeDNS
from test_answer import start, tcp_exchange, udp_exchange
from test_answer_interop import TOOLS, run_tool, status, trouble

ZONE = "chain.test."


def name(label):
    return f"{label}.{ZONE}"


def chain(count):
    """count links c0 -> c1 -> ... -> c<count>."""
    return [(f"c{i}", f"c{i + 1}") for i in range(count)]


# (links as (owner, target) labels, label holding an A record or None, rcode)
CHAINS = {
    "self loop": ([("a", "a")], None, "SERVFAIL"),
    "two-name loop": ([("a", "b"), ("b", "a")], None, "SERVFAIL"),
    "chain into a loop": ([("a", "b"), ("b", "c"), ("c", "b")], None, "SERVFAIL"),
    "20 links": (chain(20), "c20", "NOERROR"),
    "21 links": (chain(21), "c21", "SERVFAIL"),
}


def cname_line(owner, target):
    return f"{name(owner)} 3600 CNAME {name(target)}"


def serve_chain(up, links, data, whole):
    """Each name answers with its own link; with whole, the first name's
    reply carries the whole chain (as a server holding all of it does)."""
    for owner, target in links:
        up.answer(name(owner), "A", answer=[cname_line(owner, target)])
    if data:
        up.answer(name(data), "A", "192.0.2.99", ttl=3600)
    if whole:
        extra = [f"{name(data)} 3600 A 192.0.2.99"] if data else []
        up.answer(name(links[0][0]), "A", answer=[cname_line(o, t) for o, t in links] + extra)


def expected_answer(links, data, rcode):
    """The records the reply's answer section holds, in order: the links up
    to the repeat or the hop limit, then the data when the chain ends in it."""
    out, seen = [], set()
    for owner, target in links[:21]:
        out.append((name(owner), "CNAME", name(target)))
        seen.add(owner)
        if target in seen:
            break
    if rcode == "NOERROR":
        out.append((name(data), "A", "192.0.2.99"))
    return out


def wire_records(wire, section="answer"):
    """Every record of a section as (owner, type, rdata), duplicates kept."""
    msg = dns.message.from_wire(wire, one_rr_per_rrset=True)
    return [(rr.name.to_text(), dns.rdatatype.to_text(rr.rdtype), rd.to_text())
            for rr in getattr(msg, section) for rd in rr]


@pytest.mark.parametrize("whole", [False, True], ids=["link by link", "one reply"])
@pytest.mark.parametrize("case", list(CHAINS))
def test_cname_loops_and_long_chains(rilvo_factory, case, whole):
    links, data, rcode = CHAINS[case]
    with FakeDNS() as up:
        serve_chain(up, links, data, whole)
        d = start(rilvo_factory, up)
        query = dns.message.make_query(name(links[0][0]), "A", use_edns=0)
        raw = tcp_exchange(d, query.to_wire())
        assert dns.rcode.to_text(dns.message.from_wire(raw).rcode()) == rcode
        assert wire_records(raw) == expected_answer(links, data, rcode)
        # From the cache now, over UDP: the same.
        raw = udp_exchange(d, query.to_wire())
        assert dns.rcode.to_text(dns.message.from_wire(raw).rcode()) == rcode
        assert wire_records(raw) == expected_answer(links, data, rcode)
        for tool in TOOLS:
            out, err = run_tool(tool, d, name(links[0][0]), "A", "+tcp")
            assert status(out) == rcode and trouble(out, err) == [], out + err


def test_no_record_twice_in_a_section(rilvo_factory):
    with FakeDNS() as up:
        up.answer(name("alias"), "A", answer=[cname_line("alias", "host")])
        up.answer(name("host"), "A", "192.0.2.1", "192.0.2.2", ttl=3600,
                  authority=[f"{ZONE} 3600 NS ns.{ZONE}"], additional=[f"ns.{ZONE} 3600 A 192.0.2.53"])
        d = start(rilvo_factory, up)
        # The same question twice, and a question that the first one's chain reaches.
        for second in ("alias", "host"):
            query = dns.message.make_query(name("alias"), "A")
            query.question.append(dns.message.make_query(name(second), "A").question[0])
            raw = tcp_exchange(d, query.to_wire())
            assert dns.message.from_wire(raw).rcode() == dns.rcode.NOERROR
            for section in ("answer", "authority", "additional"):
                records = wire_records(raw, section)
                assert len(records) == len(set(records)), (second, section, records)
            assert sorted(wire_records(raw)) == [(name("alias"), "CNAME", name("host")),
                                                 (name("host"), "A", "192.0.2.1"),
                                                 (name("host"), "A", "192.0.2.2")]


# (links of the chain as (owner, target) labels, AA on the forwarder's reply)
DANGLING = {
    "one alias": ([("alias", "gone")], False),
    "two aliases": ([("alias", "mid"), ("mid", "gone")], False),
    "authoritative reply": ([("alias", "mid"), ("mid", "gone")], True),
}
SOA_LINE = f"{ZONE} 600 SOA ns.{ZONE} host.{ZONE} 1 3600 600 86400 300"


@pytest.mark.parametrize("case", list(DANGLING))
def test_name_error_at_the_end_of_a_chain_keeps_the_chain(rilvo_factory, case):
    links, aa = DANGLING[case]
    with FakeDNS() as up:
        chain_lines = [cname_line(o, t) for o, t in links]
        for i, (owner, _) in enumerate(links):
            up.answer(name(owner), "A", rcode="NXDOMAIN", aa=aa, answer=chain_lines[i:], authority=[SOA_LINE])
        up.answer(name("gone"), "A", rcode="NXDOMAIN", aa=aa, authority=[SOA_LINE])
        d = start(rilvo_factory, up)
        expected = [(name(o), "CNAME", name(t)) for o, t in links]
        for _ in range(2):  # asked, then with the aliases from the cache
            raw = udp_exchange(d, dns.message.make_query(name("alias"), "A", use_edns=0).to_wire())
            reply = dns.message.from_wire(raw)
            assert reply.rcode() == dns.rcode.NXDOMAIN
            assert wire_records(raw) == expected
            assert [(rr.name.to_text(), dns.rdatatype.to_text(rr.rdtype)) for rr in reply.authority] == \
                [(ZONE, "SOA")]
        assert [q.qname for q in up.queries if q.qname == name("alias")] == [name("alias")]
        # The aliases are positive data: asked for themselves, they come from the cache.
        reply = d.query(name("alias"), "CNAME")
        assert reply.rcode() == dns.rcode.NOERROR and wire_records(reply.to_wire()) == expected[:1]
        assert [q.qname for q in up.queries if q.qname == name("alias")] == [name("alias")]
        for tool in TOOLS:
            out, err = run_tool(tool, d, name("alias"), "A")
            assert status(out) == "NXDOMAIN" and trouble(out, err) == [], out + err
