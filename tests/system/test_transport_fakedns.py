"""The fake upstream server itself: canned replies over both transports, the
misbehaviours the transport tests rely on, and the query log."""

import socket
import struct

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from fakedns import FakeDNS, wire_reply


@pytest.fixture
def up():
    with FakeDNS() as server:
        yield server


def ask(up, name="www.example.com.", rdtype="A", tcp=False, edns=-1, rd=True, timeout=2):
    q = dns.message.make_query(name, rdtype, use_edns=edns)
    if not rd:
        q.flags &= ~dns.flags.RD
    fn = dns.query.tcp if tcp else dns.query.udp
    return fn(q, up.host, port=up.port, timeout=timeout)


def raw_udp(up, query, timeout=1.0):
    """Sends a query and returns every datagram that comes back within timeout."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(query.to_wire(), up.address)
        got = []
        try:
            while True:
                got.append(s.recv(65535))
                s.settimeout(0.3)
        except socket.timeout:
            return got


def test_canned_answers_and_log(up):
    up.answer("www.example.com.", "A", "192.0.2.1", "192.0.2.2", ttl=60, aa=True,
              authority=["example.com. 3600 NS ns1.example.com."],
              additional=["ns1.example.com. 3600 A 192.0.2.53"])
    for tcp in (False, True):
        r = ask(up, "WWW.example.com.", tcp=tcp, edns=0)
        assert r.rcode() == dns.rcode.NOERROR
        assert r.flags & dns.flags.AA
        assert sorted(rd.to_text() for rd in r.answer[0]) == ["192.0.2.1", "192.0.2.2"]
        assert r.authority[0].name.to_text() == "example.com."
    log = up.wait_for(2)
    assert [q.transport for q in log] == ["udp", "tcp"]
    assert all(q.rd and q.edns and q.payload and q.qtype == "A" for q in log)
    assert log[0].qname == "WWW.example.com."
    assert log[0].src_port > 0
    # Unscripted names are refused (with RA, so no non-recursive retry).
    r = ask(up, "other.example.com.")
    assert r.rcode() == dns.rcode.REFUSED and r.flags & dns.flags.RA


def test_truncate_over_udp_only(up):
    up.answer("big.example.com.", "TXT", '"x"')
    up.misbehave("big.example.com.", "TXT", "truncate")
    r = ask(up, "big.example.com.", "TXT")
    assert r.flags & dns.flags.TC and not r.answer
    r = ask(up, "big.example.com.", "TXT", tcp=True)
    assert not r.flags & dns.flags.TC and r.answer


def test_long_udp_answers_are_cut():
    with FakeDNS() as up:
        up.answer("many.example.com.", "A", *[f"10.0.{i // 250}.{i % 250}" for i in range(60)])
        assert ask(up, "many.example.com.").flags & dns.flags.TC
        assert not ask(up, "many.example.com.", edns=0).flags & dns.flags.TC  # within the EDNS size
        assert len(ask(up, "many.example.com.", tcp=True).answer[0]) == 60


def test_edns_and_recursion_misbehaviours(up):
    up.answer("e.example.com.", "A", "192.0.2.5")
    up.misbehave("e.example.com.", "A", "formerr_edns")
    r = ask(up, "e.example.com.", edns=0)
    assert r.rcode() == dns.rcode.FORMERR and r.edns < 0
    assert ask(up, "e.example.com.").rcode() == dns.rcode.NOERROR
    up.answer("r.example.com.", "A", "192.0.2.6")
    up.misbehave("r.example.com.", "A", "refused_no_ra")
    r = ask(up, "r.example.com.")
    assert r.rcode() == dns.rcode.REFUSED and not r.flags & dns.flags.RA
    assert ask(up, "r.example.com.", rd=False).rcode() == dns.rcode.NOERROR


def test_wrong_id_drop_delay_and_times(up):
    up.answer("w.example.com.", "A", "192.0.2.7")
    up.misbehave("w.example.com.", "A", "wrong_id", then_correct=True)
    q = dns.message.make_query("w.example.com.", "A")
    ids = [struct.unpack("!H", d[:2])[0] for d in raw_udp(up, q)]
    assert len(ids) == 2 and ids[0] != q.id and ids[1] == q.id
    up.misbehave("w.example.com.", "A", "drop", times=1)
    assert raw_udp(up, q, timeout=0.3) == []
    assert len(raw_udp(up, q)) == 1, "answers again after the one dropped query"
    up.misbehave("w.example.com.", "A", "delay", seconds=0.5)
    with pytest.raises(dns.exception.Timeout):
        ask(up, "w.example.com.", timeout=0.2)


def test_raw_malformed_reply(up):
    up.misbehave("bad.example.com.", None, "raw",
                 data=lambda q: wire_reply(q, answer=[("bad.example.com.", 1, 60, b"\1\2\3\4\5")]))
    q = dns.message.make_query("bad.example.com.", "AAAA")
    [data] = raw_udp(up, q)
    assert struct.unpack("!HHHHHH", data[:12])[3] == 1
    with pytest.raises(Exception):
        dns.message.from_wire(data)


def test_closed_tcp_port():
    with FakeDNS(tcp=False) as up:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            with pytest.raises(ConnectionRefusedError):
                s.connect(up.address)
        up.answer("www.example.com.", "A", "192.0.2.1")
        assert ask(up).answer
