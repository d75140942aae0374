"""Who may ask and how much: allow_query and deny_query over UDP and TCP
from loopback aliases, the local default (loopback and the interfaces'
networks, tried from a network namespace pair), the refusal count and its
capped log, the status report, lists changed by a reload, and the rate
limit per client network."""

import os
import socket
import subprocess
import textwrap
import time

import dns.flags
import dns.message
import dns.rcode
import pytest

from harness import global_section

RECORD = "rr {{ name = probe.test.; a = 10.9.9.9; }}\n"
SERVER = 'server {{ label = "none"; ip = 127.0.0.254; timeout = 1; uptest = none; }}\n'


def config(*options):
    return global_section("status_ctl = on;", "query_method = udp_only;", *options) + SERVER + RECORD


def start(rilvo_factory, *options):
    d = rilvo_factory(config(*options)).start()
    d.probe_dns(qname="probe.test.")
    return d


def outcome(d, source, tcp=False):
    """"answered", "refused" (REFUSED, or a TCP connection closed unanswered)."""
    try:
        r = d.query("probe.test.", tcp=tcp, source=source)
    except (EOFError, ConnectionError):
        assert tcp, "a UDP query always gets a reply"
        return "refused"
    if r.rcode() == dns.rcode.REFUSED:
        assert not tcp, "a TCP connection from a refused client is closed unread"
        assert not r.answer
        return "refused"
    assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].address == "10.9.9.9"
    return "answered"


@pytest.mark.parametrize("options,client,expected", [
    ((), "127.0.0.2", "answered"),
    (("deny_query = 127.0.0.2/32;",), "127.0.0.2", "refused"),
    (("deny_query = 127.0.0.2/32;",), "127.0.0.1", "answered"),
    (("allow_query = 127.0.0.3/32;",), "127.0.0.3", "answered"),
    (("allow_query = 127.0.0.3/32;",), "127.0.0.1", "refused"),
    (("allow_query = 127.0.0.0/255.255.0.0;", "deny_query = 127.0.5.0/24;"), "127.0.5.1", "refused"),
    (("allow_query = 127.0.0.0/255.255.0.0;", "deny_query = 127.0.5.0/24;"), "127.0.6.1", "answered"),
])
def test_lists_decide_over_udp_and_tcp(rilvo_factory, options, client, expected):
    d = start(rilvo_factory, *options)
    assert outcome(d, client) == expected
    assert outcome(d, client, tcp=True) == expected


def test_refusals_counted_logged_once_per_network_and_reported(rilvo_factory):
    d = start(rilvo_factory, "deny_query = 127.0.2.0/24, 127.0.3.7;")
    for client in ["127.0.2.1", "127.0.2.9", "127.0.2.1", "127.0.3.7", "127.0.3.7"]:
        assert outcome(d, client) == "refused"
    assert outcome(d, "127.0.2.5", tcp=True) == "refused"
    assert outcome(d, "127.0.3.8") == "answered"
    refusals = [line for line in d.stderr().splitlines() if "Refused" in line]
    assert len(refusals) == 2, refusals
    assert "Refused a query from 127.0.2.1" in refusals[0] and "from 127.0.3.7" in refusals[1]
    status = d.ctl("status").stdout
    assert "\tQueries answered from: 127.0.0.0/255.0.0.0 (local default)\n" in status
    assert "\tQueries refused from: 127.0.2.0/255.255.255.0, 127.0.3.7/255.255.255.255\n" in status
    assert "\tRefused: 5 queries over UDP, 1 TCP connections\n" in status


@pytest.mark.parametrize("edns", [0, -1])
def test_short_replies_carry_opt_when_the_query_did(rilvo_factory, edns):
    d = start(rilvo_factory, "deny_query = 127.0.4.2;", "rate_limit = 1;")
    refused = d.query("probe.test.", source="127.0.4.2", use_edns=edns)
    assert refused.rcode() == dns.rcode.REFUSED
    assert refused.edns == edns
    while not 0.05 < time.clock_gettime(time.CLOCK_MONOTONIC) % 1 < 0.5:
        time.sleep(0.01)  # all four within one second of the daemon's clock
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.11.2", 0))
        s.settimeout(1)
        for i in range(4):  # answered, dropped, truncated, dropped within a second
            q = dns.message.make_query("probe.test.", "A", use_edns=edns)
            q.id = i + 1
            s.sendto(q.to_wire(), (d.host, d.port))
        replies = []
        try:
            while len(replies) < 4:
                replies.append(dns.message.from_wire(s.recv(4096)))
        except socket.timeout:
            pass
    truncated = [r for r in replies if r.flags & dns.flags.TC]
    assert truncated, [r.id for r in replies]
    assert all(r.edns == edns for r in truncated)


def test_reload_applies_changed_lists_and_open_list_warns_once(rilvo_factory):
    d = start(rilvo_factory, "deny_query = 127.0.0.2;")
    assert outcome(d, "127.0.0.2") == "refused"
    d.config_path.write_text(config("allow_query = 0.0.0.0/0;").format(
        port=d.port, cache_dir=d.cache_dir, host=d.host, workdir=d.workdir))
    for _ in range(2):
        r = d.ctl("config")
        assert r.returncode == 0, r.stderr
    assert outcome(d, "127.0.0.2") == "answered"
    assert d.stderr().count("rilvo answers queries from any address") == 1
    assert "\tQueries answered from: 0.0.0.0/0.0.0.0\n" in d.ctl("status").stdout


def burst(d, source, n):
    """n UDP queries sent at once from source early in a second of the
    monotonic clock (the one the daemon counts in); returns the outcome of
    each in order: "a" answered, "t" truncated, "-" no reply within 1 s."""
    while not 0.05 < time.clock_gettime(time.CLOCK_MONOTONIC) % 1 < 0.5:
        time.sleep(0.01)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(0.1)
        for i in range(n):
            q = dns.message.make_query("probe.test.", "A")
            q.id = i + 1
            s.sendto(q.to_wire(), (d.host, d.port))
        got = {}
        deadline = time.monotonic() + 1
        while len(got) < n and time.monotonic() < deadline:
            try:
                r = dns.message.from_wire(s.recv(4096))
            except socket.timeout:
                continue
            got[r.id] = "t" if r.flags & dns.flags.TC and not r.answer else "a"
    return "".join(got.get(i + 1, "-") for i in range(n))


def test_rate_limit_drops_and_truncates_in_turn_per_network(rilvo_factory):
    d = start(rilvo_factory, "rate_limit = 5;")
    assert burst(d, "127.0.9.2", 12) == "aaaaa-t-t-t-"
    assert burst(d, "127.0.10.2", 5) == "aaaaa"
    assert outcome(d, "127.0.9.2", tcp=True) == "answered"
    status = d.ctl("status").stdout
    assert "4 queries over the rate limit dropped, 3 answered truncated.\n" in status
    assert "\tRate limit: 5 answers per second per client /24 network\n" in status


# The client side of the namespace test: one query over UDP and one over
# TCP from a source address; prints the two outcomes.
NS_CLIENT = textwrap.dedent("""\
    import sys, dns.exception, dns.message, dns.query, dns.rcode
    src, dst, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    q = dns.message.make_query("probe.test.", "A")
    try:
        out = [dns.rcode.to_text(dns.query.udp(q, dst, port=port, source=src, timeout=3).rcode())]
    except (dns.exception.Timeout, ConnectionError):
        out = ["none"]
    try:
        out.append(dns.rcode.to_text(dns.query.tcp(q, dst, port=port, source=src, timeout=3).rcode()))
    except (EOFError, ConnectionError):
        out.append("closed")
    print(" ".join(out))
""")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


@pytest.fixture
def netns_pair():
    """Two namespaces joined by a veth pair: the daemon's, with 10.251.1.1/24,
    and the client's, with 10.251.1.2/24 and 10.251.2.2, an address outside
    every network of the daemon's namespace (routed to the client there)."""
    tag = os.getpid() % 100000
    server, client = f"rlv{tag}s", f"rlv{tag}c"
    ip("netns", "add", server)
    try:
        ip("netns", "add", client)
        ip("link", "add", f"v{tag}s", "netns", server, "type", "veth", "peer", "name", f"v{tag}c",
           "netns", client)
        for ns, dev, addrs in [(server, f"v{tag}s", ["10.251.1.1/24"]),
                               (client, f"v{tag}c", ["10.251.1.2/24", "10.251.2.2/32"])]:
            for a in addrs:
                ip("-n", ns, "addr", "add", a, "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", server, "route", "add", "10.251.2.0/24", "dev", f"v{tag}s")
        yield server, client
    finally:
        subprocess.run(["ip", "netns", "del", client], capture_output=True, timeout=10)
        subprocess.run(["ip", "netns", "del", server], capture_output=True, timeout=10)


def test_default_answers_loopback_and_interface_networks_only(rilvo_factory, netns_pair):
    server, client = netns_pair
    d = rilvo_factory(config(), host="0.0.0.0", wrapper=["ip", "netns", "exec", server]).start()

    def ask(ns, src, dst):
        r = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", NS_CLIENT, src, dst, str(d.port)],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr
        return r.stdout.split()

    deadline = time.monotonic() + 10
    while (first := ask(server, "127.0.0.1", "127.0.0.1")) != ["NOERROR", "NOERROR"] and time.monotonic() < deadline:
        time.sleep(0.1)  # the listeners may still be starting
    assert first == ["NOERROR", "NOERROR"]
    assert ask(client, "10.251.1.2", "10.251.1.1") == ["NOERROR", "NOERROR"]
    assert ask(client, "10.251.2.2", "10.251.1.1") == ["REFUSED", "closed"]
    assert "\tQueries answered from: 127.0.0.0/255.0.0.0, 10.251.1.0/255.255.255.0 (local default)\n" \
        in d.ctl("status").stdout
