"""Record types without a slot of their own (HTTPS, SVCB, CAA, TLSA, URI, a
private type) and DNAME, resolved from the root servers down against the
hierarchy of authority.py and forwarded to a fake upstream: their data comes
back byte for byte as the authoritative server sends it, a repeated question
is answered from the cache, and a missing type is a cached NODATA."""

import shutil
import time
from pathlib import Path

import dns.rcode
import dns.rdatatype
import pytest

import authority
from authority import hierarchy  # noqa: F401 (fixture)
from fakedns import FakeDNS
from harness import fake_server_section, global_section

ROOT_CONFIG = global_section("query_method = udp_only;", "par_queries = 1;") + authority.ROOT_SERVER_SECTION

# (name, type) pairs served by types.tst.
TYPED = [
    ("types.tst.", "HTTPS"),
    ("types.tst.", "CAA"),
    ("types.tst.", "TYPE65280"),
    ("svc.types.tst.", "SVCB"),
    ("svc.types.tst.", "HTTPS"),
    ("_443._tcp.types.tst.", "TLSA"),
    ("_http._tcp.types.tst.", "URI"),
    ("dn.types.tst.", "DNAME"),
]

needs_hierarchy = pytest.mark.skipif(not authority.can_serve_port_53(),
                                     reason="needs nsd and root to serve port 53 on loopback")


def dig_raw(server, port, name, rtype):
    """(status, sorted (owner, TYPE, "\\# LEN HEX") of the answer section) as
    dig prints them with every record's data in the RFC 3597 form, which
    shows the data bytes exactly."""
    status, records = authority.dig_answer(server, port, name, rtype, "+norec" if port == 53 else "+rec",
                                           "+unknownformat")
    return status, sorted(records)


@pytest.fixture
def resolver(hierarchy, rilvo_factory):
    d = rilvo_factory(ROOT_CONFIG).start()
    d.probe_dns()
    return d


@needs_hierarchy
def test_data_is_what_the_authoritative_server_sends_and_is_cached(resolver):
    for name, rtype in TYPED:
        expected = dig_raw(authority.EXAMPLE_IP, 53, name, rtype)
        assert expected[0] == "NOERROR" and expected[1], (name, rtype, expected)
        assert dig_raw(resolver.host, resolver.port, name, rtype) == expected, (name, rtype)
    time.sleep(1.2)
    for name, rtype in TYPED:
        reply = resolver.query(name, rtype)
        assert reply.rcode() == dns.rcode.NOERROR, (name, rtype)
        # The zone's TTL is 3600: a lower one is the cache's decayed figure.
        assert [r.ttl < 3600 for r in reply.answer] == [True], (name, rtype, reply.answer)


@needs_hierarchy
def test_a_type_the_name_lacks_is_a_cached_nodata(resolver):
    for name, rtype in [("svc.types.tst.", "CAA"), ("types.tst.", "TYPE65281"), ("types.tst.", "TLSA")]:
        for attempt in range(2):
            reply = resolver.query(name, rtype)
            assert reply.rcode() == dns.rcode.NOERROR and not reply.answer, (name, rtype, attempt)
            soa = [r for r in reply.authority if r.rdtype == dns.rdatatype.SOA]
            assert soa and soa[0].name.to_text() == "types.tst.", (name, rtype, attempt)
            if attempt:
                assert soa[0].ttl < 300, "the second NODATA comes from the cache"
            time.sleep(1.1)


FORWARD_CONFIG = global_section("query_method = udp_only;") + fake_server_section(2)


@pytest.mark.parametrize("rtype, rdata", [
    ("HTTPS", '1 . alpn="h3" port=8443'),
    ("CAA", '0 issue "ca.example.net"'),
    ("TYPE65280", r"\# 4 c00c0001"),
    ("TYPE300", r"\# 0"),
    ("A6", r"\# 1 80"),
])
def test_forwarded_types_are_answered_and_cached(rilvo_factory, rtype, rdata):
    with FakeDNS() as up:
        up.answer("svc.example.com.", rtype, rdata, ttl=600, aa=True)
        d = rilvo_factory(FORWARD_CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)))
        d.start()
        d.probe_dns()
        up.clear_log()
        wanted = dns.rdatatype.from_text(rtype)
        for _ in range(3):
            reply = d.query("svc.example.com.", rtype)
            assert reply.rcode() == dns.rcode.NOERROR
            assert [(r.rdtype, [rd.to_text() for rd in r]) for r in reply.answer] == \
                [(wanted, [dns.rdata.from_text("IN", rtype, rdata).to_text()])]
        assert len([q for q in up.queries if q.qname == "svc.example.com."]) == 1, up.queries


def test_meta_types_stay_not_implemented(rilvo_factory):
    d = rilvo_factory().start()
    d.probe_dns()
    for rtype in [128, 250, 65535]:
        assert d.query("x.example.", rtype).rcode() == dns.rcode.NOTIMP, rtype


@needs_hierarchy
@pytest.mark.parametrize("name, qtype, target, target_type", [
    # The server of types.tst. serves example.tst. too: its answer holds the
    # DNAME, the CNAME made from it and the target's records.
    ("host.dn.types.tst.", "A", None, None),
    ("host.dn.types.tst.", "TXT", None, None),
    # other.tst. lives on another server: the resolver follows the CNAME there.
    ("www.far.types.tst.", "A", "www.other.tst.", "A"),
])
def test_dname_answer_is_followed_through_its_cname(resolver, name, qtype, target, target_type):
    status, expected = dig_raw(authority.EXAMPLE_IP, 53, name, qtype)
    assert status == "NOERROR" and {"TYPE39", "TYPE5"} <= {t for _, t, _ in expected}, expected
    if target:
        expected = sorted(expected + dig_raw(authority.OTHER_IP, 53, target, target_type)[1])
    assert f"TYPE{dns.rdatatype.from_text(qtype)}" in {t for _, t, _ in expected}
    for attempt in range(2):
        assert dig_raw(resolver.host, resolver.port, name, qtype) == ("NOERROR", expected), attempt


def test_forwarded_dname_is_cached_and_answered_with_its_cname(rilvo_factory):
    with FakeDNS() as up:
        up.answer("www.old.example.", "A", answer=["old.example. 600 DNAME new.example.",
                                                   "www.old.example. 600 CNAME www.new.example.",
                                                   "www.new.example. 600 A 192.0.2.7"], aa=True)
        d = rilvo_factory(FORWARD_CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)))
        d.start()
        d.probe_dns()
        up.clear_log()
        for _ in range(2):
            reply = d.query("www.old.example.", "A")
            assert [(r.name.to_text(), dns.rdatatype.to_text(r.rdtype), [rd.to_text() for rd in r])
                    for r in reply.answer] == [("old.example.", "DNAME", ["new.example."]),
                                               ("www.old.example.", "CNAME", ["www.new.example."]),
                                               ("www.new.example.", "A", ["192.0.2.7"])]
        assert len(up.queries) == 1, up.queries
        assert d.query("old.example.", "DNAME").answer[0].to_text().endswith("DNAME new.example.")
        assert len(up.queries) == 1, "the DNAME itself comes from the cache"


LOCAL_CONFIG = global_section("status_ctl = on;", "query_method = udp_only;") + r"""
server {{ label = "none"; ip = 127.0.0.254; timeout = 1; uptest = none; }}
rr {{ name = local.types.test.; a = 10.9.9.9; generic = HTTPS, "\# 3 000100"; generic = TYPE65280, "\# 2 c00c"; }}
neg {{ name = local.types.test.; types = CAA; }}
"""


def ctl_ok(d, *args):
    r = d.ctl(*args)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_local_records_control_add_and_dump(rilvo_factory):
    d = rilvo_factory(LOCAL_CONFIG).start()
    d.probe_dns(qname="local.types.test.")
    ctl_ok(d, "add", "https", "added.types.test.", r"\# 3 000200", "300")
    ctl_ok(d, "add", "TYPE65281", "added.types.test.", r"\# 1 ff")
    ctl_ok(d, "add", "300", "added.types.test.", r"\# 0")
    ctl_ok(d, "neg", "added.types.test.", "svcb", "60")
    bad = d.ctl("add", "caa", "added.types.test.", r"\# 2 00")
    assert bad.returncode == 1 and "less hex data than the length says" in bad.stderr
    assert d.ctl("add", "mx2", "x.types.test.", r"\# 0").returncode != 0
    bad = d.ctl("add", "dname", "x.types.test.", r"\# 2 0161")
    assert bad.returncode == 1 and "Record data that does not fit its type." in bad.stderr
    cases = [
        ("local.types.test.", "HTTPS", dns.rcode.NOERROR, [r"\# 3 000100"]),
        ("local.types.test.", "TYPE65280", dns.rcode.NOERROR, [r"\# 2 c00c"]),
        ("local.types.test.", "CAA", dns.rcode.NOERROR, []),
        ("added.types.test.", "HTTPS", dns.rcode.NOERROR, [r"\# 3 000200"]),
        ("added.types.test.", "TYPE65281", dns.rcode.NOERROR, [r"\# 1 ff"]),
        ("added.types.test.", "TYPE300", dns.rcode.NOERROR, [r"\# 0"]),
        ("added.types.test.", "SVCB", dns.rcode.NOERROR, []),
    ]
    for name, rtype, rcode, data in cases:
        reply = d.query(name, rtype)
        assert reply.rcode() == rcode, (name, rtype)
        got = [rd.to_generic().to_text().strip() for rrset in reply.answer for rd in rrset]
        assert got == data, (name, rtype, got)
    dump = ctl_ok(d, "dump", "local.types.test.")
    assert "HTTPS   \\# 3 000100" in dump and "TYPE65280 \\# 2 c00c" in dump and "CAA     (negated)" in dump
    dump = ctl_ok(d, "dump", "added.types.test.")
    assert "TYPE300 \\# 0\n" in dump and "TYPE65281 \\# 1 ff" in dump and "SVCB    (negated)" in dump


def test_restart_keeps_every_type_through_the_disk_cache(rilvo_factory):
    answers = [("svc.example.com.", "HTTPS", '1 . alpn="h3"'), ("svc.example.com.", "TYPE65280", r"\# 3 c00c01"),
               ("svc.example.com.", "A", "192.0.2.9"), ("caa.example.com.", "CAA", '0 issue "ca.example.net"')]
    with FakeDNS() as up:
        for name, rtype, rdata in answers:
            up.answer(name, rtype, rdata, ttl=3600, aa=True)
        config = FORWARD_CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
        d = rilvo_factory(config, name="kept")
        d.start()
        d.probe_dns()
        before = {(n, t): d.query(n, t).answer for n, t, _ in answers}
        assert all(before.values())
        assert d.stop() == 0
    assert (d.cache_dir / "rilvo.cache").read_bytes()[:4] == b"rv14"
    again = rilvo_factory(config, name="kept")  # the same cache directory; the upstream is gone
    again.start()
    again.probe_dns()
    assert "disk cache" not in again.stderr().lower().replace("could not open disk cache", "")
    for (name, rtype), answer in before.items():
        got = again.query(name, rtype).answer
        assert [(r.name, r.rdtype, sorted(rd.to_wire() for rd in r)) for r in got] == \
            [(r.name, r.rdtype, sorted(rd.to_wire() for rd in r)) for r in answer], (name, rtype)


# A disk cache file written by the daemon before it kept the types beyond the
# classic ones (identifier "rv13"; made with FakeDNS answers for old.test.).
OLD_FILE = Path(__file__).parent / "fixtures" / "rv13.cache"


def test_a_file_of_the_old_format_still_loads(rilvo_factory):
    d = rilvo_factory(global_section("status_ctl = on;", "query_method = udp_only;") +
                      'server {{ label = "none"; ip = 127.0.0.254; timeout = 1; uptest = none; }}\n')
    shutil.copy(OLD_FILE, d.cache_dir / "rilvo.cache")
    d.start()
    d.probe_dns(qname="probe.invalid.")
    assert "cache" not in d.stderr().split("starting.", 1)[1].lower(), d.stderr()
    # The dump comes before any look-up, which would clean data whose time is up.
    dump = d.ctl("dump")
    assert dump.returncode == 0, dump.stderr
    lines = [" ".join(line.split()) for line in dump.stdout.splitlines()]
    for expected in ["www.old.test.", "A 192.0.2.1", "A 192.0.2.2", "old.test.", "MX 10 mail.old.test.",
                     'TXT "kept across the format change"', "srv.old.test.", "SRV 1 2 443 www.old.test.",
                     "gone.old.test.", "(domain negated)"]:
        assert any(line.endswith(expected) for line in lines), (expected, dump.stdout)
