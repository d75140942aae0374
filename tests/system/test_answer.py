"""Serving clients end to end: rilvo forwards to a fake upstream server on
loopback and answers over UDP and TCP. Cache hits, TTL decay, CNAME chains
(their loops: test_answer_chains.py), name errors with their SOA, EDNS sizes
and truncation, TCP framing, malformed queries, the query-thread budget and
the reply's source address."""

import signal
import socket
import struct
import time

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

CONFIG = global_section("query_method = udp_tcp;", "udpbufsize = 1024;", "tcp_qtimeout = 2;",
                        "randomize_recs = off;", "{extra}") + fake_server_section(timeout=2) + """\
rr {{ name = probe.local.test.; a = 10.9.9.9; }}
"""


@pytest.fixture
def upstream():
    with FakeDNS() as up:
        yield up


def start(rilvo_factory, up, extra="", config_text=CONFIG, **kw):
    conf = config_text.replace("{up_host}", up.host).replace("{up_port}", str(up.port)) \
                 .replace("{extra}", extra)
    d = rilvo_factory(conf, **kw).start()
    if d.host == "0.0.0.0":
        probe = dns.message.make_query("probe.local.test.", "A").to_wire()
        deadline = time.monotonic() + 10
        while udp_exchange(d, probe, timeout=0.3) is None:
            assert time.monotonic() < deadline, "rilvo does not answer queries"
    else:
        d.probe_dns(qname="probe.local.test.")
    return d


def udp(d, q, timeout=3):
    return dns.query.udp(q, d.host, port=d.port, timeout=timeout)


def tcp(d, q, timeout=3):
    return dns.query.tcp(q, d.host, port=d.port, timeout=timeout)


def rrset(msg, section, name, rdtype):
    for rr in getattr(msg, section):
        if rr.name.to_text() == name and rr.rdtype == dns.rdatatype.from_text(rdtype):
            return rr
    return None


def addresses(n):
    return [f"192.0.2.{i}" for i in range(1, n + 1)]


def test_cache_hit_is_served_without_asking_again_and_ttl_decays(rilvo_factory, upstream):
    upstream.answer("www.example.com.", "A", "192.0.2.1", "192.0.2.2", ttl=3600,
                    authority=["example.com. 3600 NS ns1.example.com."],
                    additional=["ns1.example.com. 3600 A 192.0.2.53"])
    d = start(rilvo_factory, upstream)
    q = dns.message.make_query("www.example.com.", "A")
    first = udp(d, q)
    assert first.rcode() == dns.rcode.NOERROR
    a = rrset(first, "answer", "www.example.com.", "A")
    assert sorted(r.address for r in a) == ["192.0.2.1", "192.0.2.2"]
    assert not first.flags & dns.flags.AA
    assert len(upstream.wait_for(1)) == 1
    time.sleep(1.2)
    second = udp(d, q)
    assert sorted(r.address for r in rrset(second, "answer", "www.example.com.", "A")) == \
        ["192.0.2.1", "192.0.2.2"]
    assert rrset(second, "answer", "www.example.com.", "A").ttl < a.ttl
    assert rrset(second, "authority", "example.com.", "NS") is not None
    assert rrset(second, "additional", "ns1.example.com.", "A")[0].address == "192.0.2.53"
    assert len(upstream.queries) == 1, "the second answer came from the cache"


def test_local_records_are_authoritative(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream)
    r = udp(d, dns.message.make_query("probe.local.test.", "A"))
    assert r.flags & dns.flags.AA
    assert rrset(r, "answer", "probe.local.test.", "A")[0].address == "10.9.9.9"
    assert upstream.queries == []


def test_cname_chain_is_followed(rilvo_factory, upstream):
    upstream.answer("alias.example.com.", "A", answer=["alias.example.com. 3600 CNAME mid.example.com."])
    upstream.answer("mid.example.com.", "A", answer=["mid.example.com. 3600 CNAME host.example.net."])
    upstream.answer("host.example.net.", "A", "198.51.100.7", ttl=3600)
    d = start(rilvo_factory, upstream)
    r = udp(d, dns.message.make_query("alias.example.com.", "A"))
    assert r.rcode() == dns.rcode.NOERROR
    assert [(rr.name.to_text(), dns.rdatatype.to_text(rr.rdtype)) for rr in r.answer] == [
        ("alias.example.com.", "CNAME"), ("mid.example.com.", "CNAME"), ("host.example.net.", "A")]
    # Without RD only the first link is given.
    q = dns.message.make_query("alias.example.com.", "A")
    q.flags &= ~dns.flags.RD
    r = udp(d, q)
    assert [dns.rdatatype.to_text(rr.rdtype) for rr in r.answer] == ["CNAME"]


def test_name_error_carries_the_zone_soa(rilvo_factory, upstream):
    upstream.answer("gone.example.com.", "A", rcode="NXDOMAIN", aa=True,
                    authority=["example.com. 600 SOA ns1.example.com. host.example.com. "
                               "1 3600 600 86400 300"])
    d = start(rilvo_factory, upstream)
    r = udp(d, dns.message.make_query("gone.example.com.", "A", use_edns=0))
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert rrset(r, "authority", "example.com.", "SOA") is not None
    assert r.edns == 0
    r = udp(d, dns.message.make_query("gone.example.com.", "A"))
    assert r.rcode() == dns.rcode.NXDOMAIN and r.edns == -1
    assert rrset(r, "authority", "example.com.", "SOA") is not None


@pytest.mark.parametrize("qname,rdtype,rcode", [
    ("gone.example.com.", "A", dns.rcode.NXDOMAIN),
    ("www.example.com.", "AAAA", dns.rcode.NOERROR),  # no such type
])
def test_negative_answer_soa_has_the_negative_ttl_counting_down(rilvo_factory, upstream, qname, rdtype, rcode):
    # The SOA tells downstream caches how long the negative answer holds:
    # min(SOA TTL, MINIMUM), less the time it has been cached.
    upstream.answer(qname, rdtype, rcode=rcode, aa=True,
                    authority=["example.com. 3600 SOA ns1.example.com. host.example.com. 1 3600 600 86400 300"])
    d = start(rilvo_factory, upstream)
    q = dns.message.make_query(qname, rdtype)
    first = udp(d, q)
    assert first.rcode() == rcode and not first.answer
    assert 299 <= rrset(first, "authority", "example.com.", "SOA").ttl <= 300
    time.sleep(2.1)
    second = udp(d, q)
    assert second.rcode() == rcode and len(upstream.queries) == 1
    assert 296 <= rrset(second, "authority", "example.com.", "SOA").ttl <= 298


@pytest.mark.parametrize("minimal", [False, True])
def test_minimal_responses_leave_out_authority_and_additional_data(rilvo_factory, upstream, minimal):
    upstream.answer("mail.example.com.", "MX", "10 mx.example.com.", ttl=3600,
                    authority=["example.com. 3600 NS ns1.example.com."],
                    additional=["mx.example.com. 3600 A 192.0.2.25", "ns1.example.com. 3600 A 192.0.2.53"])
    upstream.answer("gone.example.com.", "A", rcode="NXDOMAIN", aa=True,
                    authority=["example.com. 600 SOA ns1.example.com. host.example.com. 1 3600 600 86400 300"])
    d = start(rilvo_factory, upstream,
              extra=f"minimal_responses = {'on' if minimal else 'off'}; status_ctl = on;")
    for transport in (udp, tcp):
        r = transport(d, dns.message.make_query("mail.example.com.", "MX", use_edns=0))
        assert [str(rd.exchange) for rd in rrset(r, "answer", "mail.example.com.", "MX")] == ["mx.example.com."]
        assert r.edns == 0
        assert bool(r.authority) != minimal and bool(r.additional) != minimal, r
        r = transport(d, dns.message.make_query("gone.example.com.", "A", use_edns=0))
        assert r.rcode() == dns.rcode.NXDOMAIN
        assert rrset(r, "authority", "example.com.", "SOA") is not None, "a negative answer keeps its SOA"
    report = d.ctl("status")
    assert report.returncode == 0, report.stderr
    assert f"\tMinimal responses: {'on' if minimal else 'off'}\n" in report.stdout


@pytest.mark.parametrize("count,payload,limit", [
    (40, None, 512),      # 30 + 40 * 16 bytes: over 512
    (40, 4096, None),     # fits the 1024-byte udpbufsize
    (80, 4096, 1024),     # over udpbufsize
    (40, 400, 512),       # a small EDNS size does not lower the limit
])
def test_udp_replies_are_cut_to_the_client_size_with_tc(rilvo_factory, upstream, count, payload, limit):
    upstream.answer("many.example.com.", "A", *addresses(count), ttl=3600)
    d = start(rilvo_factory, upstream)
    # The upstream answer itself needs room: fetch it over TCP first.
    full = tcp(d, dns.message.make_query("many.example.com.", "A", use_edns=0, payload=4096))
    assert len(rrset(full, "answer", "many.example.com.", "A")) == count
    q = dns.message.make_query("many.example.com.", "A", use_edns=0 if payload else None,
                               payload=payload or 512)
    wire = udp_exchange(d, q.to_wire())
    r = dns.message.from_wire(wire)  # whole records only: parses without error
    a = rrset(r, "answer", "many.example.com.", "A")
    if limit is None:
        assert not r.flags & dns.flags.TC and len(a) == count
    else:
        assert r.flags & dns.flags.TC
        assert len(wire) <= limit and len(wire) > limit - 16
        assert 0 < len(a) < count


def test_tcp_connection_serves_a_second_query(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream)
    q = dns.message.make_query("probe.local.test.", "A").to_wire()
    with socket.create_connection((d.host, d.port), timeout=3) as s:
        for _ in range(2):
            s.sendall(struct.pack("!H", len(q)) + q)
            head = recv_exactly(s, 2)
            reply = recv_exactly(s, struct.unpack("!H", head)[0])
            assert dns.message.from_wire(reply).rcode() == dns.rcode.NOERROR


def test_tcp_query_cut_short_gets_a_format_error(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream)
    q = dns.message.make_query("probe.local.test.", "A").to_wire()
    with socket.create_connection((d.host, d.port), timeout=3) as s:
        s.sendall(struct.pack("!H", len(q)) + q[:5])
        s.shutdown(socket.SHUT_WR)
        data = recv_all(s)
    assert len(data) == 14
    assert data[:2] == b"\x00\x0c" and data[2:4] == q[:2]
    assert data[4] == 0x80 and data[5] == 0x81 and data[6:] == bytes(8)


def test_tcp_idle_and_empty_connections_are_closed(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream)
    with socket.create_connection((d.host, d.port), timeout=5) as s:
        t0 = time.monotonic()
        assert recv_all(s) == b""
        assert 1.5 < time.monotonic() - t0 < 4.5, "closed after tcp_qtimeout"
    with socket.create_connection((d.host, d.port), timeout=3) as s:
        s.sendall(b"\x00\x00")
        assert recv_all(s) == b""
    d.wait_for_stderr("TCP zero size query received.")


def test_malformed_queries(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream)
    assert udp_exchange(d, b"\x42", timeout=0.5) is None
    wire = udp_exchange(d, b"\x42\x43" + bytes(9))
    assert wire == b"\x42\x43\x80\x81" + bytes(8)
    resp = dns.message.make_response(dns.message.make_query("probe.local.test.", "A"))
    assert udp_exchange(d, resp.to_wire(), timeout=0.5) is None
    # Junk of every length does not hurt the daemon.
    for n in range(2, 80, 7):
        udp_exchange(d, bytes((i * 37 + n) & 0xff for i in range(n)), timeout=0.2)
    q = dns.message.make_query("probe.local.test.", "A")
    q.flags |= 0x0040  # Z
    assert udp(d, q).rcode() == dns.rcode.FORMERR
    q = dns.message.make_query("probe.local.test.", "AXFR")
    assert udp(d, q).rcode() == dns.rcode.NOTIMP
    q = dns.message.make_query("probe.local.test.", "A")
    q.use_edns(edns=2)
    r = dns.message.from_wire(udp_exchange(d, q.to_wire()))
    assert r.rcode() == dns.rcode.BADVERS and r.edns == 0 and r.question == q.question
    assert udp(d, dns.message.make_query("probe.local.test.", "A")).rcode() == dns.rcode.NOERROR


def opcode_notify(q):
    q.set_opcode(dns.opcode.NOTIFY)


def z_bit(q):
    q.flags |= 0x0040


@pytest.mark.parametrize("qname,rdtype,change,rcode", [
    ("fail.example.com.", "A", None, dns.rcode.SERVFAIL),      # the upstream fails
    ("refused.example.com.", "A", None, dns.rcode.SERVFAIL),   # the upstream refuses
    ("probe.local.test.", "AXFR", None, dns.rcode.NOTIMP),     # a type not served over UDP
    ("probe.local.test.", "SOA", opcode_notify, dns.rcode.NOTIMP),
    ("probe.local.test.", "A", z_bit, dns.rcode.FORMERR),
])
@pytest.mark.parametrize("edns", [True, False])
def test_error_replies_echo_the_question_and_the_opt(rilvo_factory, upstream, qname, rdtype, change, rcode, edns):
    # Stub libraries match a reply to its query by the question; an EDNS
    # query must get an OPT record back.
    upstream.answer("fail.example.com.", "A", rcode="SERVFAIL")
    d = start(rilvo_factory, upstream)
    q = dns.message.make_query(qname, rdtype, use_edns=0 if edns else None)
    if change:
        change(q)
    for transport in (udp, tcp):
        r = transport(d, q)
        assert r.rcode() == rcode
        assert r.question == q.question, r
        assert r.edns == (0 if edns else -1), r


def test_queries_beyond_the_thread_budget_push_out_the_oldest_waiting(rilvo_factory, upstream):
    # One active and one waiting query: each new one pushes the waiting one
    # out, and that one is answered with server failure at once.
    for i in range(6):
        upstream.answer(f"slow{i}.example.com.", "A", "192.0.2.99", ttl=3600)
        upstream.misbehave(f"slow{i}.example.com.", "A", "delay", seconds=1.5)
    d = start(rilvo_factory, upstream, extra="proc_limit = 1; procq_limit = 1;")
    socks = []
    for i in range(6):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(dns.message.make_query(f"slow{i}.example.com.", "A").to_wire(), (d.host, d.port))
        socks.append(s)
        time.sleep(0.05)
    rcodes = []
    deadline = time.monotonic() + 6
    for s in socks:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            rcodes.append(dns.message.from_wire(s.recvfrom(4096)[0]).rcode())
        except socket.timeout:
            rcodes.append(None)
        s.close()
    assert rcodes == [dns.rcode.NOERROR] + [dns.rcode.SERVFAIL] * 4 + [dns.rcode.NOERROR], rcodes
    assert len(upstream.queries) == 2


def test_reply_leaves_from_the_address_the_query_was_sent_to(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream, host="0.0.0.0")
    q = dns.message.make_query("probe.local.test.", "A").to_wire()
    for target in ["127.0.0.1", "127.0.0.2", "127.1.2.3"]:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.sendto(q, (target, d.port))
            data, source = s.recvfrom(4096)
        assert source == (target, d.port)
        assert dns.message.from_wire(data).rcode() == dns.rcode.NOERROR


def test_a_burst_of_queries_gets_every_answer_from_its_address(rilvo_factory, upstream):
    # Datagrams that arrive together are served together: cache hits by the
    # receiving thread, misses by the query threads. Each reply must still
    # match its query and leave from the address that query was sent to.
    for i in range(8):
        upstream.answer(f"hit{i}.example.com.", "A", f"192.0.2.{i + 1}", ttl=3600)
        upstream.answer(f"miss{i}.example.com.", "A", f"198.51.100.{i + 1}", ttl=3600)
    upstream.misbehave("miss0.example.com.", "A", "delay", seconds=0.3)
    d = start(rilvo_factory, upstream, host="0.0.0.0")
    for i in range(8):
        assert udp_exchange(d, dns.message.make_query(f"hit{i}.example.com.", "A").to_wire())
    expected = {}  # id: (name, address asked for, address sent to)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        # Stopped, the daemon finds the whole burst waiting when it goes on.
        d.send(signal.SIGSTOP)
        for rnd in range(3):
            names = [(f"hit{i}.example.com.", f"192.0.2.{i + 1}") for i in range(8)] + \
                    [(f"miss{i}.example.com.", f"198.51.100.{i + 1}") for i in range(rnd * 2, rnd * 2 + 2)] + \
                    [("probe.local.test.", "10.9.9.9")]
            for k, (name, address) in enumerate(names):
                q = dns.message.make_query(name, "A")
                q.id = rnd * 100 + k
                target = f"127.0.0.{k % 2 + 1}"
                expected[q.id] = (name, address, target)
                s.sendto(q.to_wire(), (target, d.port))
        d.send(signal.SIGCONT)
        got = {}
        while len(got) < len(expected):
            data, source = s.recvfrom(4096)
            r = dns.message.from_wire(data)
            got[r.id] = (r, source)
    for qid, (name, address, target) in expected.items():
        r, source = got[qid]
        assert source == (target, d.port), name
        assert r.question[0].name.to_text() == name
        a = rrset(r, "answer", name, "A")
        assert a is not None and a[0].address == address, name


def udp_exchange(d, wire, timeout=3):
    host = "127.0.0.1" if d.host == "0.0.0.0" else d.host
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(wire, (host, d.port))
        try:
            return s.recvfrom(65535)[0]
        except socket.timeout:
            return None


def tcp_exchange(d, wire):
    with socket.create_connection((d.host, d.port), timeout=3) as s:
        s.sendall(struct.pack("!H", len(wire)) + wire)
        return recv_exactly(s, struct.unpack("!H", recv_exactly(s, 2))[0])


def recv_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        assert chunk, "connection closed early"
        out += chunk
    return out


def recv_all(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


@pytest.mark.parametrize("strict", ["on", "off"])
def test_run_as_switches_every_serving_thread(rilvo_factory, upstream, strict):
    # Off: the main thread switches after the status thread has started and
    # every server and query thread asks again at its start; the process has
    # switched by then, and asking again must not stop the daemon.
    import os
    import pwd
    if os.geteuid() != 0:
        pytest.skip("switching users needs root")
    nobody = pwd.getpwnam("nobody")
    conf = CONFIG.replace('run_as = "";', f'run_as = "nobody"; strict_setuid = {strict};')
    d = start(rilvo_factory, upstream, config_text=conf)
    assert udp(d, dns.message.make_query("probe.local.test.", "A")).rcode() == dns.rcode.NOERROR
    upstream.answer("www.example.com.", "A", "192.0.2.1")
    assert udp(d, dns.message.make_query("www.example.com.", "A")).answer  # a query thread
    assert "run_as user" not in d.stderr()
    for task in os.listdir(f"/proc/{d.proc.pid}/task"):
        status = open(f"/proc/{d.proc.pid}/task/{task}/status").read()
        uids = next(line for line in status.splitlines() if line.startswith("Uid:")).split()[1:]
        assert uids == [str(nobody.pw_uid)] * 4, (task, uids)
