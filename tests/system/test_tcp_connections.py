"""TCP connections that stay open: several queries on one connection,
pipelined and answered as they complete, the idle and slow-reader limits,
the connection limit."""

import os
import re
import resource
import socket
import struct
import subprocess
import threading
import time

import dns.exception
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from fakedns import FakeDNS
from harness import RILVO_BIN, fake_server_section, global_section
from test_flood import rss_kb, sanitized

QTIMEOUT = 2
BIG_TXT = ", ".join([f'"{"x" * 250}"'] * 200)  # the TXT record of big.local.test.: a reply of about 50 KiB

CONFIG = global_section(f"tcp_qtimeout = {QTIMEOUT};", "{extra}") + fake_server_section(timeout=3) + \
    "rr {{ name = probe.local.test.; a = 10.9.9.9; }}\n" + \
    f"rr {{{{ name = big.local.test.; txt = {BIG_TXT}; }}}}\n"


@pytest.fixture
def upstream():
    with FakeDNS() as up:
        yield up


def start(rilvo_factory, up, extra="", **kw):
    conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)).replace("{extra}", extra)
    d = rilvo_factory(conf, **kw).start()
    d.probe_dns(qname="probe.local.test.")
    return d


def framed(msg):
    wire = msg.to_wire()
    return struct.pack("!H", len(wire)) + wire


def read_message(s):
    """One length-prefixed message from s, or None at the end of the connection."""
    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out
    head = exactly(2)
    body = head and exactly(struct.unpack("!H", head)[0])
    return dns.message.from_wire(body) if body else None


def closed_within(s, seconds):
    """Seconds until the peer closed s (reading and discarding), or None when it stays open."""
    t0 = time.monotonic()
    s.settimeout(0.2)
    while time.monotonic() - t0 < seconds:
        try:
            if not s.recv(65536):
                return time.monotonic() - t0
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - t0
    return None


def names(n, slow_every=0):
    """n query names: local ones, every slow_every-th one needing the (slow) upstream."""
    return ["slow.example.com." if slow_every and i % slow_every == 0 else "probe.local.test."
            for i in range(n)]


def queries_for(mode, count):
    if mode == "big_and_small":
        return [dns.message.make_query("big.local.test.", "TXT") if i % 2 else
                dns.message.make_query("probe.local.test.", "A") for i in range(count)]
    return [dns.message.make_query(n, "A") for n in names(count, 5 if mode == "mixed_upstream" else 0)]


def small_reads(s, pause):
    """A reader that takes at most 1000 bytes per recv, pausing before each."""
    class Slow:
        def recv(self, n):
            time.sleep(pause)
            return s.recv(min(n, 1000))
    return Slow()


@pytest.mark.parametrize("mode,count", [
    ("one_by_one", 5),        # ask, read, ask again
    ("pipelined", 200),       # every query written before any answer is read
    ("byte_by_byte", 3),      # each query (prefix included) written one byte at a time
    ("mixed_upstream", 20),   # upstream queries among local ones, all in flight at once
    # 50 KiB answers between small ones to a client with a small receive
    # buffer reading in small pieces: the answers gathered for one write
    # go out in many partial writes and keep their framing.
    ("big_and_small", 40),
])
def test_one_connection_answers_every_query(rilvo_factory, upstream, mode, count):
    upstream.answer("slow.example.com.", "A", "192.0.2.7")
    upstream.misbehave("slow.example.com.", "A", "delay", seconds=0.5)
    d = start(rilvo_factory, upstream)
    queries = queries_for(mode, count)
    for i, q in enumerate(queries):
        q.id = i + 1
    got = {}
    order = []
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        if mode == "big_and_small":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect((d.host, d.port))
        reader = small_reads(s, 0.0005) if mode == "big_and_small" else s
        if mode == "one_by_one":
            for q in queries:
                s.sendall(framed(q))
                r = read_message(s)
                got[r.id] = r
        else:
            data = b"".join(framed(q) for q in queries)
            if mode == "byte_by_byte":
                for i in range(len(data)):
                    s.sendall(data[i:i + 1])
                    time.sleep(0.002)
            else:
                s.sendall(data)
            for _ in queries:
                r = read_message(reader)
                assert r is not None, f"closed after {len(got)} answers"
                got[r.id] = r
                order.append(r.question[0].name.to_text())
    assert sorted(got) == sorted(q.id for q in queries)
    for q in queries:
        r = got[q.id]
        assert r.question == q.question and r.rcode() == dns.rcode.NOERROR and r.answer
        if mode == "big_and_small" and q.question[0].rdtype == dns.rdatatype.TXT:
            assert len(r.answer[0][0].strings) == 200
    if mode == "mixed_upstream":
        # The local answers do not wait for the slow upstream ones.
        assert order[0] == "probe.local.test." and order[-1] == "slow.example.com."


@pytest.mark.parametrize("case", ["idle_after_answers", "length_65535_then_nothing"])
def test_quiet_connection_is_closed_after_tcp_qtimeout(rilvo_factory, upstream, case):
    d = start(rilvo_factory, upstream)
    with socket.create_connection((d.host, d.port), timeout=5) as s:
        if case == "idle_after_answers":
            for _ in range(2):
                s.sendall(framed(dns.message.make_query("probe.local.test.", "A")))
                assert read_message(s) is not None
        else:
            s.sendall(b"\xff\xff")
        took = closed_within(s, QTIMEOUT + 3)
    assert took is not None and QTIMEOUT - 0.5 < took < QTIMEOUT + 1.5, took


def test_client_that_does_not_read_is_dropped(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream)
    query = framed(dns.message.make_query("big.local.test.", "TXT"))
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect((d.host, d.port))
        try:
            s.sendall(query * 1000)
        except (socket.timeout, ConnectionResetError, BrokenPipeError):
            pass  # the daemon stopped reading, or dropped the connection already
        for _ in range(3):
            assert read_message(s).answer, "answers come on the connection"
        time.sleep(QTIMEOUT + 1.5)
        answers, t0 = 3, time.monotonic()
        try:
            while time.monotonic() - t0 < 10 and read_message(s) is not None:
                answers += 1
        except (ConnectionResetError, socket.timeout):
            pass
    # It was dropped long before all answers were out.
    assert answers < 1000, answers
    assert time.monotonic() - t0 < 10
    with socket.create_connection((d.host, d.port), timeout=3) as s:
        s.sendall(framed(dns.message.make_query("probe.local.test.", "A")))
        assert read_message(s).rcode() == dns.rcode.NOERROR


def test_connection_limit_closes_the_oldest_idle_connection(rilvo_factory, upstream):
    d = start(rilvo_factory, upstream, "tcp_conn_limit = 3;")
    conns = [socket.create_connection((d.host, d.port), timeout=3) for _ in range(3)]
    try:
        for s in conns:
            s.sendall(framed(dns.message.make_query("probe.local.test.", "A")))
            assert read_message(s) is not None
        with socket.create_connection((d.host, d.port), timeout=3) as s:
            s.sendall(framed(dns.message.make_query("probe.local.test.", "A")))
            assert read_message(s) is not None
        assert closed_within(conns[0], 1) is not None, "the oldest idle one makes room"
        for s in conns[1:]:
            s.sendall(framed(dns.message.make_query("probe.local.test.", "A")))
            assert read_message(s) is not None
    finally:
        for s in conns:
            s.close()
    d.wait_for_stderr("TCP connection limit (tcp_conn_limit 3) reached")


@pytest.mark.parametrize("cap", ["tcp_conn_limit = 2;", "tcp_net_conn_limit = 2; net_limit_prefix = 32;"])
def test_the_oldest_idle_connection_goes_whichever_thread_serves_it(rilvo_factory, upstream, cap):
    # A new connection goes to the connection loop with the fewest, so the
    # first two land on two loops; once the first has gone, the third takes
    # its loop. The oldest idle one is then the second, on another loop than
    # the third (on a machine with one CPU, all share one loop).
    d = start(rilvo_factory, upstream, cap)
    query = framed(dns.message.make_query("probe.local.test.", "A"))
    first, second = (socket.create_connection((d.host, d.port), timeout=3) for _ in range(2))
    third = None
    try:
        for s in (first, second):
            s.sendall(query)
            assert read_message(s) is not None
        first.close()
        time.sleep(0.3)
        third = socket.create_connection((d.host, d.port), timeout=3)
        third.sendall(query)
        assert read_message(third) is not None
        with socket.create_connection((d.host, d.port), timeout=3) as fourth:
            fourth.sendall(query)
            assert read_message(fourth) is not None
        assert closed_within(second, 1) is not None, "the oldest idle one made room"
        third.sendall(query)
        assert read_message(third) is not None, "the newer idle one stays"
    finally:
        for s in (first, second, third):
            if s:
                s.close()


def test_status_shows_the_open_connections_of_each_loop(rilvo_factory, upstream):
    loops = min(len(os.sched_getaffinity(0)), 16)  # one per CPU the daemon may run on
    d = start(rilvo_factory, upstream, "status_ctl = on;")
    conns = connect_and_ask(d, 3, time.monotonic() + 10)
    try:
        line = next(l for l in d.ctl("status").stdout.splitlines() if "tcp connection loop" in l)
    finally:
        for s in conns:
            s.close()
    counts = [int(n) for n in re.findall(r"\d+", line.split(":", 1)[1])]
    assert int(line.split()[0]) == loops and len(counts) == (loops if loops > 1 else 1), line
    # Each new connection went to a loop with the fewest.
    assert sum(counts) == 3 and max(counts) == -(-3 // loops), line


@pytest.fixture
def many_files():
    """Raises this process's open-file limit (and the daemons' it starts) as
    far as allowed; yields the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect_and_ask(d, count, deadline):
    """count connections that each got one answer and are left open."""
    conns = []
    query = framed(dns.message.make_query("probe.local.test.", "A"))
    try:
        while len(conns) < count and time.monotonic() < deadline:
            s = socket.create_connection((d.host, d.port), timeout=5)
            conns.append(s)
            s.sendall(query)
            assert read_message(s) is not None
    except BaseException:
        for s in conns:
            s.close()
        raise
    return conns


@pytest.mark.parametrize("limit", [300, 20000])
def test_ten_thousand_idle_connections(rilvo_factory, upstream, many_files, limit):
    count = min(10000, many_files - 200)
    if count < 2000:
        pytest.skip(f"open-file limit {many_files} too small")
    d = start(rilvo_factory, upstream, f"tcp_qtimeout = 60; tcp_conn_limit = {limit};")
    rss_before = rss_kb(d.proc.pid)
    conns = connect_and_ask(d, count, time.monotonic() + 90)
    try:
        assert len(conns) == count
        held = open_files(d.proc.pid)
        assert held < min(limit, count) + 100, held
        if limit < count:
            d.wait_for_stderr(f"TCP connection limit (tcp_conn_limit {limit}) reached")
        else:
            assert held > count, "every connection stays open"
        # No per-connection read buffer kept: about 1 KiB a connection at most
        # (a sanitizer's shadow memory and quarantine grow with every byte touched).
        if not sanitized(RILVO_BIN):
            assert rss_kb(d.proc.pid) - rss_before < 16 * 1024 + held, (rss_before, rss_kb(d.proc.pid))
        for tcp in (False, True):
            t0 = time.monotonic()
            assert d.query("probe.local.test.", tcp=tcp).answer
            assert time.monotonic() - t0 < 0.5
    finally:
        for s in conns:
            # Reset, so that no port of this test waits in TIME_WAIT for other tests to trip over.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()


@pytest.mark.parametrize("nofile,runs_out", [
    ("64:64", True),     # 64 descriptors: the idle connections use them up
    ("64:4096", False),  # the daemon raises its own limit for tcp_conn_limit connections
])
def test_open_file_limit_and_idle_connections(rilvo_factory, upstream, nofile, runs_out):
    # On two CPUs: the daemon keeps a few descriptors per CPU (receivers, connection
    # loops), which on a machine with many CPUs would take all 64 before any connection.
    cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))[:2]))
    d = start(rilvo_factory, upstream, "tcp_qtimeout = 30; tcp_conn_limit = 200;",
              wrapper=["taskset", "-c", cpus, "prlimit", f"--nofile={nofile}"])
    with socket.create_connection((d.host, d.port), timeout=3) as s:
        idle = [socket.create_connection((d.host, d.port), timeout=3) for _ in range(80)]
        try:
            if runs_out:
                d.wait_for_stderr("tcp accept failed: Too many open files")
            else:
                deadline = time.monotonic() + 5
                while open_files(d.proc.pid) <= 81 and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert open_files(d.proc.pid) > 81
            # The open connections are served at full speed meanwhile.
            query = framed(dns.message.make_query("probe.local.test.", "A"))
            t0 = time.monotonic()
            for _ in range(20):
                s.sendall(query)
                assert read_message(s) is not None
            took = time.monotonic() - t0
            assert took < 0.5, took
        finally:
            for c in idle:
                c.close()
    # Descriptors free again: new connections are taken.
    t0 = time.monotonic()
    while True:
        try:
            assert d.query("probe.local.test.", tcp=True, timeout=1).answer
            break
        except (dns.exception.Timeout, OSError):
            assert time.monotonic() - t0 < 5
    assert ("Too many open files" in d.stderr()) == runs_out


class CountingProxy:
    """A loopback TCP relay to the daemon that counts the connections made through it."""

    def __init__(self, target):
        self.target = target
        self.count = 0
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.count += 1
            server = socket.create_connection(self.target, timeout=10)
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while chunk := a.recv(65536):
                b.sendall(chunk)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stop = True
        self.thread.join(timeout=2)
        self.sock.close()


@pytest.mark.parametrize("tool", [
    ["dig", "+tcp", "+keepopen", "+tries=1", "+time=3"],
    ["kdig", "+tcp", "+keepopen", "+retry=0", "+time=3"],
])
def test_tools_get_every_answer_on_one_connection(rilvo_factory, upstream, tool):
    d = start(rilvo_factory, upstream)
    proxy = CountingProxy((d.host, d.port))
    try:
        qnames = ["probe.local.test.", "big.local.test.", "TXT", "probe.local.test."]
        out = subprocess.run([*tool, "-p", str(proxy.port), "@127.0.0.1", *qnames], capture_output=True,
                             text=True, timeout=20).stdout
    finally:
        proxy.close()
    assert out.count("status: NOERROR") == 3, out
    assert out.count("10.9.9.9") == 2 and "x" * 250 in out
    assert proxy.count == 1
