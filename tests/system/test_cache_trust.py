"""What a forwarder's reply to ANY may do to the cache: its sets never replace
fresher ones with shorter-lived copies, and it never displaces the sets it
leaves out (a minimal ANY reply, or a name error beside cached data)."""

import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

CONFIG = global_section("query_method = udp_only;", "neg_domain_pol = on;",
                        "randomize_recs = off;") + fake_server_section(timeout=2)

SOA = "example.com. 600 SOA ns1.example.com. host.example.com. 1 3600 600 86400 300"
WWW, ALIAS = "www.example.com.", "alias.example.com."

# The forwarder's reply to ANY for each name, as answer() keywords.
ANY_REPLIES = {
    "zero-TTL copies": {
        WWW: dict(answer=[f"{WWW} 0 A 192.0.2.1", f"{WWW} 0 AAAA 2001:db8::1"]),
        ALIAS: dict(answer=[f"{ALIAS} 0 CNAME {WWW}"]),
    },
    "a minimal HINFO reply": {
        WWW: dict(answer=[f'{WWW} 3789 HINFO "RFC8482" ""']),
        ALIAS: dict(answer=[f'{ALIAS} 3789 HINFO "RFC8482" ""']),
    },
    "a name error": {
        WWW: dict(rcode="NXDOMAIN", authority=[SOA]),
        ALIAS: dict(rcode="NXDOMAIN", authority=[SOA]),
    },
}

# What the cache answers afterwards: (name, type) -> records.
CACHED = {
    (WWW, "A"): [f"{WWW} A 192.0.2.1"],
    (WWW, "AAAA"): [f"{WWW} AAAA 2001:db8::1"],
    (ALIAS, "A"): [f"{ALIAS} CNAME {WWW}", f"{WWW} A 192.0.2.1"],
}


def records(reply):
    """(texts "owner TYPE rdata", lowest TTL) of the answer section."""
    texts = [f"{rr.name} {dns.rdatatype.to_text(rr.rdtype)} {rd}" for rr in reply.answer for rd in rr]
    return texts, min((rr.ttl for rr in reply.answer), default=None)


@pytest.mark.parametrize("case", list(ANY_REPLIES))
def test_an_any_reply_leaves_fresher_sets_alone(rilvo_factory, case):
    with FakeDNS() as up:
        up.answer(WWW, "A", "192.0.2.1", ttl=3600)
        up.answer(WWW, "AAAA", "2001:db8::1", ttl=3600)
        up.answer(ALIAS, "A", answer=[f"{ALIAS} 3600 CNAME {WWW}", f"{WWW} 3600 A 192.0.2.1"])
        for name, rule in ANY_REPLIES[case].items():
            up.answer(name, "ANY", **rule)
        d = rilvo_factory(CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))).start()
        d.probe_dns(qname=WWW)
        for (name, rdtype), expected in CACHED.items():
            assert records(d.query(name, rdtype))[0] == expected
        for name in (WWW, ALIAS):
            d.query(name, "ANY")  # parses; what it holds is the forwarder's business
        asked = len(up.queries)
        for (name, rdtype), expected in CACHED.items():
            reply = d.query(name, rdtype)
            texts, ttl = records(reply)
            assert (reply.rcode(), texts) == (dns.rcode.NOERROR, expected), (name, rdtype)
            assert ttl > 3000, (name, rdtype, ttl)
        assert len(up.queries) == asked, "answered from the cache"
