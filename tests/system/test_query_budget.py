"""The query-thread budget seen from outside: the threads a burst of
upstream queries started end again when the daemon is quiet, and one source
network holds no more than its share of the budget and of the TCP
connections (clients on extra loopback addresses)."""

import os
import socket
import threading
import time

import dns.message
import pytest

from fakedns import FakeDNS
from harness import fake_server_section, global_section
from test_tcp_connections import framed, read_message

CONFIG = global_section("status_ctl = on;", "query_method = udp_only;", "proc_limit = 40;", "{extra}") + \
    fake_server_section(timeout=3) + "rr {{ name = probe.local.test.; a = 10.9.9.9; }}\n"


@pytest.fixture
def upstream():
    with FakeDNS() as up:
        yield up


def start(rilvo_factory, up, extra):
    conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)).replace("{extra}", extra)
    d = rilvo_factory(conf).start()
    d.probe_dns(qname="probe.local.test.")
    return d


def tasks(d):
    return len(os.listdir(f"/proc/{d.proc.pid}/task"))


def settled_tasks(d, quiet=1.0, limit=8):
    """The thread count once it has not changed for quiet seconds (threads a
    slow build starts after its first answer are counted), within limit s."""
    count, since, t0 = tasks(d), time.monotonic(), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() - t0 < limit:
        time.sleep(0.1)
        now = tasks(d)
        if now != count:
            count, since = now, time.monotonic()
    return count


def slow_names(up, n, prefix, delay=0.5):
    names = [f"{prefix}{i}.example.com." for i in range(n)]
    for name in names:
        up.answer(name, "A", "192.0.2.7")
        up.misbehave(name, "A", "delay", seconds=delay)
    return names


def ask_at_once(d, names, source="127.0.0.1", timeout=5):
    """Sends one UDP query per name from one socket; returns the replies by name."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(0.2)
        for i, name in enumerate(names):
            q = dns.message.make_query(name, "A")
            q.id = i
            s.sendto(q.to_wire(), (d.host, d.port))
        got, t0 = {}, time.monotonic()
        while len(got) < len(names) and time.monotonic() - t0 < timeout:
            try:
                r = dns.message.from_wire(s.recv(65535))
            except socket.timeout:
                continue
            got[r.question[0].name.to_text()] = r
        return got


def test_threads_of_a_burst_end_when_quiet(rilvo_factory, upstream):
    # A client deadline below the server's timeout keeps the misses off the
    # receivers' own upstream queries: each goes to a query thread.
    d = start(rilvo_factory, upstream, "proc_idle_time = 1; query_deadline = 2;")
    before = settled_tasks(d)
    got = ask_at_once(d, slow_names(upstream, 20, "burst"))
    assert len(got) == 20 and all(r.answer for r in got.values())
    assert tasks(d) >= before + 20, "each slow query had a thread"
    t0 = time.monotonic()
    while tasks(d) > before + 4 and time.monotonic() - t0 < 6:
        time.sleep(0.1)
    assert tasks(d) == before + 4, "the reserve of four is left"
    assert "4 query threads exist (4 idle" in d.ctl("status").stdout
    # The reserve takes the next queries without a thread start.
    t0 = time.monotonic()
    got = ask_at_once(d, slow_names(upstream, 3, "later", delay=0))
    assert len(got) == 3 and time.monotonic() - t0 < 0.5


def stat(d, name):
    for line in d.ctl("stats").stdout.splitlines():
        key, _, value = line.partition(" ")
        if key == name:
            return int(value)
    raise AssertionError(f"no {name} in the stats")


def test_one_network_holds_only_its_share_of_the_budget(rilvo_factory, upstream):
    # proc_limit 10 at 50 %: five places per source address.
    d = start(rilvo_factory, upstream, "proc_limit = 10; procq_limit = 20; proc_net_share = 50; "
              "net_limit_prefix = 32;")
    names = slow_names(upstream, 15, "share", delay=1.5)
    replies = {}

    def ask(source, some):
        replies[source] = ask_at_once(d, some, source=source)

    greedy = threading.Thread(target=ask, args=("127.0.0.2", names[:10]))
    greedy.start()
    time.sleep(0.3)
    ask("127.0.0.3", names[10:])
    greedy.join()
    assert len(replies["127.0.0.2"]) == 5, "the first five of its ten queries"
    assert len(replies["127.0.0.3"]) == 5, "another network keeps its places"
    assert stat(d, "num.queries.net_capped") == 5
    assert "5 queries refused: their source network held its share (proc_net_share 50%)" in d.ctl("status").stdout


def tcp_ask(s, name):
    s.sendall(framed(dns.message.make_query(name, "A")))


def closed(s, seconds=1.0):
    s.settimeout(seconds)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.mark.parametrize("busy", [False, True])
def test_one_network_holds_only_its_tcp_connections(rilvo_factory, upstream, busy):
    d = start(rilvo_factory, upstream, "tcp_net_conn_limit = 2; net_limit_prefix = 32; tcp_qtimeout = 20;")
    slow = slow_names(upstream, 2, "tcp", delay=1.5)
    conns = {src: [socket.create_connection((d.host, d.port), timeout=5, source_address=(src, 0))
                   for _ in range(2)] for src in ("127.0.0.2", "127.0.0.3")}
    try:
        for src, pair in conns.items():
            for i, s in enumerate(pair):
                if busy and src == "127.0.0.2":
                    tcp_ask(s, slow[i])  # in flight while the third connection comes
                else:
                    tcp_ask(s, "probe.local.test.")
                    assert read_message(s).answer
        time.sleep(0.2)
        with socket.create_connection((d.host, d.port), timeout=5, source_address=("127.0.0.2", 0)) as third:
            try:
                tcp_ask(third, "probe.local.test.")
            except OSError:
                pass  # closed already
            if busy:
                assert closed(third), "none of its network's connections is idle"
                for s in conns["127.0.0.2"]:
                    assert read_message(s).answer, "the busy ones get their answers"
            else:
                assert read_message(third).answer
                assert closed(conns["127.0.0.2"][0]), "its network's oldest idle connection made room"
        for s in conns["127.0.0.3"]:
            tcp_ask(s, "probe.local.test.")
            assert read_message(s).answer, "another network's connections stay"
    finally:
        for pair in conns.values():
            for s in pair:
                s.close()
    assert stat(d, "num.tcp.net_capped") == 1
    d.wait_for_stderr("TCP connections from 127.0.0.2 reached tcp_net_conn_limit 2")


@pytest.mark.parametrize("extra,lines", [
    ("", ["\tShare of parallel queries per source network: (no cap)\n",
          "\tMaximum TCP connections per source network: (no cap)\n"]),
    ("proc_net_share = 30; tcp_net_conn_limit = 7;",
     ["\tShare of parallel queries per source network: 30%\n",
      "\tMaximum TCP connections per source network: 7\n"]),
])
def test_status_reports_the_per_network_caps(rilvo_factory, upstream, extra, lines):
    status = start(rilvo_factory, upstream, extra).ctl("status").stdout
    for line in lines:
        assert line in status, status
