"""Local records end to end: names defined by rr, neg and source sections and
by an included file are answered by rilvo itself, with AA set, without any
upstream server (the configured one is a loopback address nothing serves)."""

import dns.flags
import dns.rcode
import dns.rdatatype
import pytest

from conftest import MINIMAL_CONFIG

CONFIG = MINIMAL_CONFIG + """
rr {{
    name = local.test.;
    ns = ns.local.test.;
    soa = ns.local.test., hostmaster.local.test., 2024010101, 1h, 10m, 1w, 1h;
}}
rr {{
    name = host.local.test.;
    ttl = 1h;
    a = 192.0.2.10;
    a = 2001:db8::10;
    mx = mail.local.test., 5;
    txt = "first", "second";
    reverse = on;
}}
rr {{ name = wild.local.test.; a = 192.0.2.20; }}
rr {{ name = *.wild.local.test.; a = 192.0.2.21; }}
neg {{ name = gone.local.test.; types = domain; }}
source {{ owner = ns.local.test.; ttl = 10m; serve_aliases = on; file = "{workdir}/hosts"; }}
include {{ file = "{workdir}/more.conf"; }}
"""

HOSTS = """# hosts of the test
192.0.2.30  printer.local.test  lp.local.test
notanaddress ignored.local.test
"""

MORE = 'rr { name = included.local.test.; a = 192.0.2.40; }\n'


@pytest.fixture
def daemon(rilvo_factory, tmp_path):
    d = rilvo_factory(CONFIG)
    (d.workdir / "hosts").write_text(HOSTS)
    (d.workdir / "more.conf").write_text(MORE)
    d.start()
    d.probe_dns(qname="host.local.test.")
    yield d
    assert d.stop() == 0


def answer(reply, rdtype):
    for rrset in reply.answer:
        if rrset.rdtype == dns.rdatatype.from_text(rdtype):
            return rrset
    return None


@pytest.mark.parametrize("qname,rdtype,expected,ttl", [
    ("host.local.test.", "A", {"192.0.2.10"}, 3600),
    ("HOST.Local.Test.", "AAAA", {"2001:db8::10"}, 3600),
    ("host.local.test.", "MX", {"5 mail.local.test."}, 3600),
    ("host.local.test.", "TXT", {'"first" "second"'}, 3600),
    ("10.2.0.192.in-addr.arpa.", "PTR", {"host.local.test."}, 3600),
    ("printer.local.test.", "A", {"192.0.2.30"}, 600),
    ("lp.local.test.", "A", {"192.0.2.30"}, 600),
    ("30.2.0.192.in-addr.arpa.", "PTR", {"printer.local.test."}, 600),
    ("anything.wild.local.test.", "A", {"192.0.2.21"}, 86400),
    ("included.local.test.", "A", {"192.0.2.40"}, 86400),
])
def test_local_names_answered_authoritatively(daemon, qname, rdtype, expected, ttl):
    for tcp in (False, True):
        reply = daemon.query(qname, rdtype, tcp=tcp)
        assert reply.rcode() == dns.rcode.NOERROR
        assert reply.flags & dns.flags.AA, reply
        rrset = answer(reply, rdtype)
        assert rrset is not None, reply
        assert {rd.to_text() for rd in rrset} == expected
        assert rrset.ttl == ttl


def test_local_negative_name(daemon):
    reply = daemon.query("gone.local.test.", "A")
    assert reply.rcode() == dns.rcode.NXDOMAIN


@pytest.mark.parametrize("qname,rdtype,rcode", [
    ("nothere.local.test.", "A", dns.rcode.NXDOMAIN),   # below a local zone
    ("gone.local.test.", "A", dns.rcode.NXDOMAIN),      # a neg section
    ("host.local.test.", "SRV", dns.rcode.NOERROR),     # a type the name lacks
])
def test_local_negative_answers_give_the_soa_the_zone_minimum(daemon, qname, rdtype, rcode):
    # The SOA of local.test. has the section's TTL of a day and a MINIMUM of an hour.
    reply = daemon.query(qname, rdtype)
    assert reply.rcode() == rcode and not reply.answer
    soa = [rrset for rrset in reply.authority if rrset.rdtype == dns.rdatatype.SOA]
    assert [(rrset.name.to_text(), rrset.ttl) for rrset in soa] == [("local.test.", 3600)]
