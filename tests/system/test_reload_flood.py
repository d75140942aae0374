"""Reloads in a loop while clients query over UDP and TCP: every answer is
right and comes from one whole configuration (minimal_responses and
udpbufsize change together), local records stay, cache misses are resolved
through the upstream, and the last configuration is the one in effect.
Run against a ThreadSanitizer build (scripts/test-sanitized thread) it checks
that the reloads do not race with the threads serving queries."""

import ipaddress
import threading
import time

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section

# Two configurations a reload switches between: name -> (options, payload size announced).
SETTINGS = {
    "full": ("minimal_responses = off;", "udpbufsize = 1024;", "par_queries = 2;", "query_port_start = 20000;"),
    "minimal": ("minimal_responses = on;", "udpbufsize = 1232;", "par_queries = 1;", "query_port_start = 30000;"),
}
PAYLOAD = {"full": 1024, "minimal": 1232}

RELOADS = 40        # reloads in one run
RUN_SECONDS = 60    # bound of the whole run
CLIENT_QUERIES = 4000  # bound of the queries of one client


def config(kind):
    return (global_section("status_ctl = on;", "query_method = udp_only;", *SETTINGS[kind])
            + fake_server_section(timeout=2)
            + "rr {{ name = kept.local.test.; a = 10.1.0.1; }}\n")


def miss_address(qname):
    """The address the fake upstream gives q<n>.miss.example.com."""
    n = int(qname.split(".")[0][1:])
    return str(ipaddress.IPv4Address(0xC6120000 + n % 65536))  # 198.18.0.0/16


def answer_miss(query, info):
    """The q<n>.miss.example.com answers; None leaves the rest to the rules."""
    name = query.question[0].name.to_text()
    if not name.endswith(".miss.example.com."):
        return None
    reply = dns.message.make_response(query)
    reply.answer.append(dns.rrset.from_text(name, 3600, "IN", "A", miss_address(name)))
    return reply


def check_mx(r):
    """The kind of configuration an MX answer came from, after checking it."""
    assert r.rcode() == dns.rcode.NOERROR, r
    mx = [rr for rr in r.answer if rr.rdtype == dns.rdatatype.MX]
    assert [str(rd.exchange) for rrset in mx for rd in rrset] == ["mx.example.com."], r
    minimal = not r.authority and not r.additional
    kind = "minimal" if minimal else "full"
    assert r.edns == 0 and r.payload == PAYLOAD[kind], f"a {kind} answer announcing {r.payload}: {r}"
    if not minimal:
        assert r.authority and r.additional, r
    return kind


def check_a(r, address):
    assert r.rcode() == dns.rcode.NOERROR, r
    got = [rd.address for rrset in r.answer if rrset.rdtype == dns.rdatatype.A for rd in rrset]
    assert got == [address], r


class Client(threading.Thread):
    """Asks in a loop until told to stop (bounded in count and time), checks
    every answer and keeps the first failure."""

    def __init__(self, d, number, tcp, stop, deadline):
        super().__init__(daemon=True)
        self.d, self.number, self.tcp, self.stop, self.deadline = d, number, tcp, stop, deadline
        self.kinds = {"full": 0, "minimal": 0}
        self.answers = 0
        self.failure = None

    def ask(self, qname, rdtype):
        q = dns.message.make_query(qname, rdtype, use_edns=0, payload=4096)
        if self.tcp:
            return dns.query.tcp(q, self.d.host, port=self.d.port, timeout=10)
        return dns.query.udp(q, self.d.host, port=self.d.port, timeout=10)

    def run(self):
        try:
            for i in range(CLIENT_QUERIES):
                if self.stop.is_set() or time.monotonic() > self.deadline:
                    break
                self.kinds[check_mx(self.ask("mail.example.com.", "MX"))] += 1
                check_a(self.ask("kept.local.test.", "A"), "10.1.0.1")
                name = f"q{self.number * CLIENT_QUERIES + i}.miss.example.com."
                check_a(self.ask(name, "A"), miss_address(name))
                self.answers += 3
        except Exception as e:  # noqa: BLE001 - kept for the main thread's assertion
            self.failure = e


@pytest.fixture
def upstream():
    with FakeDNS() as up:
        up.answer("mail.example.com.", "MX", "10 mx.example.com.", ttl=3600,
                  authority=["example.com. 3600 NS ns1.example.com."],
                  additional=["mx.example.com. 3600 A 192.0.2.25", "ns1.example.com. 3600 A 192.0.2.53"])
        up.handler(answer_miss)
        yield up


def test_reloads_during_queries_give_whole_configurations(rilvo_factory, upstream):
    def text(kind):
        return config(kind).replace("{up_host}", upstream.host).replace("{up_port}", str(upstream.port))

    d = rilvo_factory(text("full")).start()
    d.probe_dns(qname="kept.local.test.")
    template = d.config_path.read_text()
    files = {kind: template.replace("\n".join(f"    {o}" for o in SETTINGS["full"]),
                                    "\n".join(f"    {o}" for o in SETTINGS[kind])) for kind in SETTINGS}
    assert "minimal_responses = on;" in files["minimal"]

    deadline = time.monotonic() + RUN_SECONDS
    stop = threading.Event()
    clients = [Client(d, n, tcp=(n == 3), stop=stop, deadline=deadline) for n in range(4)]
    for c in clients:
        c.start()
    try:
        for i in range(RELOADS):
            if time.monotonic() > deadline or any(c.failure for c in clients):
                break
            kind = "minimal" if i % 2 == 0 else "full"
            d.config_path.write_text(files[kind])
            r = d.ctl("config")
            assert r.returncode == 0, r.stdout + r.stderr
            time.sleep(0.05)
    finally:
        stop.set()
        for c in clients:
            c.join(timeout=RUN_SECONDS)
    for c in clients:
        assert not c.is_alive(), "a client did not end"
        assert c.failure is None, f"client {c.number}: {c.failure!r}"
        assert c.answers > 0
    seen = {k: sum(c.kinds[k] for c in clients) for k in SETTINGS}
    assert seen["full"] and seen["minimal"], seen
    assert d.proc.poll() is None, "the daemon ended"
    # The last reload (i = RELOADS - 1, odd) installed the full answers.
    d.config_path.write_text(files["minimal"])
    assert d.ctl("config").returncode == 0
    q = dns.message.make_query("mail.example.com.", "MX", use_edns=0, payload=4096)
    assert check_mx(dns.query.udp(q, d.host, port=d.port, timeout=10)) == "minimal"
    assert "\tMinimal responses: on\n" in d.ctl("status").stdout
