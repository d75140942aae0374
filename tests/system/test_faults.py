"""Faults from outside the daemon: an upstream server that stops answering,
a cache directory that is full or read-only when the cache is saved, a kill
in the middle of the save, idle TCP connections holding the thread budget,
and a flood of garbage datagrams. Every load here is bounded in count and
time and goes to loopback addresses only."""

import contextlib
import os
import random
import signal
import socket
import struct
import subprocess
import time

import dns.exception
import dns.message
import dns.rcode
import pytest

from conftest import MINIMAL_CONFIG
from fakedns import FakeDNS
from test_cache_file_restart import cache_file, entry, read_entries
from test_local_records import answer

PROBE = 'rr {{ name = probe.local.test.; a = 10.9.9.9; }}\n'

T_A = 1


def with_global(extra, server=None):
    """MINIMAL_CONFIG with more global settings, perhaps another server
    section, and the local probe name."""
    text = MINIMAL_CONFIG.replace("    run_as", extra + "\n    run_as", 1)
    if server:
        text = text[:text.index("server {{")] + server
    return text + PROBE


def started(rilvo_factory, config, **kw):
    d = rilvo_factory(config, **kw).start()
    d.probe_dns(qname="probe.local.test.")
    return d


def addresses(reply):
    return {rd.to_text() for rd in answer(reply, "A")}


# ---- an upstream server that stops answering ----

FAILOVER_SERVER = """
server {{
    label = "pair";
    ip = FIRST, SECOND;
    port = UPPORT;
    timeout = 1;
    uptest = none;
    proxy_only = on;
    randomize_servers = off;
}}
"""


@pytest.mark.parametrize("method", ["udp_only", "tcp_only"])
def test_failover_when_first_server_stops_answering(rilvo_factory, method):
    with FakeDNS(host="127.0.0.11") as first, FakeDNS(host="127.0.0.12", port=first.port) as second:
        for up, addr in ((first, "192.0.2.1"), (second, "192.0.2.2")):
            up.answer("one.example.", "A", addr)
            up.answer("two.example.", "A", addr)
        server = (FAILOVER_SERVER.replace("FIRST", first.host).replace("SECOND", second.host)
                  .replace("UPPORT", str(first.port)))
        config = with_global(f"query_method = {method}; par_queries = 1; timeout = 4;", server)
        d = started(rilvo_factory, config)
        assert addresses(d.query("one.example.")) == {"192.0.2.1"}
        assert not second.queries

        # The first server now takes queries and never answers them.
        first.misbehave("two.example.", "A", "drop")
        begin = time.monotonic()
        reply = d.query("two.example.", timeout=6)
        elapsed = time.monotonic() - begin
        assert reply.rcode() == dns.rcode.NOERROR and addresses(reply) == {"192.0.2.2"}
        assert 0.8 <= elapsed < 2.5, f"failover took {elapsed:.2f}s with a 1s server timeout"
        assert [q.qname for q in first.queries] == ["one.example.", "two.example."]
        assert [q.qname for q in second.queries] == ["two.example."]
        assert d.stop() == 0


# ---- the cache directory fails at save time ----

@contextlib.contextmanager
def full_tmpfs(path):
    """A small tmpfs mounted on path; filled up by the caller."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", str(path)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    try:
        yield
    finally:
        if subprocess.run(["umount", str(path)]).returncode != 0:
            subprocess.run(["umount", "-l", str(path)])


def fill_up(directory):
    with open(directory / "filler", "wb", buffering=0) as f:
        with contextlib.suppress(OSError):
            while True:
                f.write(bytes(4096))


@contextlib.contextmanager
def read_only(path):
    """path made unwritable even for root (immutable) or by its mode otherwise."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555)
        try:
            yield
        finally:
            os.chmod(path, 0o755)
        return
    try:
        r = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("chattr is not installed; root ignores a read-only mode")
    if r.returncode != 0:
        pytest.skip(f"cannot make the cache directory immutable: {r.stderr.strip()}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)])


# (fault, text expected in the error line)
SAVE_FAULTS = [
    ("full", "No space left on device"),
    ("read_only", "Could not open disk cache file"),
]


@pytest.mark.parametrize("fault,message", SAVE_FAULTS)
def test_save_fault_keeps_old_cache_file(rilvo_factory, fault, message):
    now = int(time.time())
    old = cache_file([entry(f"h{i}.old.example.", [(T_A, 0, 3600, now, [bytes([198, 51, 100, i])])])
                      for i in range(50)])
    d = rilvo_factory(with_global(""))
    path = d.cache_dir / "rilvo.cache"
    guard = full_tmpfs(d.cache_dir) if fault == "full" else contextlib.nullcontext()
    with guard:
        path.write_bytes(old)
        d.start()
        d.probe_dns(qname="probe.local.test.")
        assert addresses(d.query("h7.old.example.")) == {"198.51.100.7"}
        if fault == "full":
            fill_up(d.cache_dir)
            cm = contextlib.nullcontext()
        else:
            cm = read_only(d.cache_dir)
        with cm:
            assert d.stop() == 0
        assert path.read_bytes() == old
        assert not (d.cache_dir / "rilvo.cache.tmp").exists()
    lines = [line for line in d.stderr().splitlines() if message in line]
    assert lines, d.stderr()
    assert "rilvo: error:" in lines[0] or "rilvo: warning:" in lines[0]


# ---- killed while saving ----

BULK = 60000


def bulk_file():
    now = int(time.time())
    return cache_file([entry(f"h{i}.bulk.example.",
                             [(T_A, 0, 86400, now, [bytes([10, i >> 16 & 255, i >> 8 & 255, i & 255])])])
                       for i in range(BULK)])


def wait_for(predicate, timeout, step=0.0005):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def test_kill_during_save_leaves_a_whole_file(rilvo_factory):
    d = rilvo_factory(with_global("perm_cache = 65536;"))
    path, tmp = d.cache_dir / "rilvo.cache", d.cache_dir / "rilvo.cache.tmp"
    path.write_bytes(bulk_file())
    names = set(read_entries(path.read_bytes()))
    assert len(names) == BULK

    # One clean save tells how long the write takes here.
    d.start()
    d.probe_dns(qname="probe.local.test.")
    d.send(signal.SIGTERM)
    assert wait_for(tmp.exists, 30)
    begin = time.monotonic()
    assert wait_for(lambda: not tmp.exists(), 30)
    write_time = time.monotonic() - begin
    assert d.stop() == 0
    assert set(read_entries(path.read_bytes())) == names

    rng = random.Random(7)
    cut_short = 0
    for fraction in (0.0, 0.3, 0.6, 0.9):
        before = path.read_bytes()
        d.start()
        d.probe_dns(qname="probe.local.test.")
        d.send(signal.SIGTERM)
        assert wait_for(tmp.exists, 30)
        time.sleep(write_time * fraction * rng.uniform(0.8, 1.0))
        d.send(signal.SIGKILL)
        d.stop()
        after = path.read_bytes()
        if tmp.exists():  # killed before the new file was put in place
            cut_short += 1
            assert after == before
        # Old or new, the file always holds every entry and ends where it should.
        assert set(read_entries(after)) == names
    assert cut_short >= 1, "no kill landed inside the write"

    # The next start reads the file without complaint, the stale temporary file notwithstanding.
    d.start()
    d.probe_dns(qname="probe.local.test.")
    assert addresses(d.query("h4097.bulk.example.")) == {"10.0.16.1"}
    assert d.stop() == 0
    assert "disk cache file" not in d.stderr()


# ---- idle TCP connections ----

def test_idle_tcp_connections_leave_udp_served(rilvo_factory):
    d = started(rilvo_factory, with_global("proc_limit = 4; procq_limit = 4; tcp_qtimeout = 2;"))
    flood = []
    try:
        for _ in range(24):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((d.host, d.port))
            flood.append(s)
        time.sleep(0.3)
        # While the connections sit idle, UDP clients are answered at once.
        until = time.monotonic() + 2
        while time.monotonic() < until:
            reply = d.query("probe.local.test.", timeout=1)
            assert addresses(reply) == {"10.9.9.9"}
            time.sleep(0.1)
        # The idle connections end after tcp_qtimeout; TCP queries are served again.
        deadline = time.monotonic() + 8
        while True:
            try:
                reply = d.query("probe.local.test.", tcp=True, timeout=1)
                break
            except (dns.exception.Timeout, OSError, EOFError):
                assert time.monotonic() < deadline, "TCP queries not served after the idle connections"
                time.sleep(0.2)
        assert addresses(reply) == {"10.9.9.9"}
    finally:
        for s in flood:
            s.close()
    assert d.stop() == 0


# ---- garbage datagrams ----

def garbage(rng, query):
    """One malformed datagram of a random kind."""
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randbytes(rng.randrange(0, 600))
    if kind == 1:
        return rng.randbytes(rng.randrange(0, 12))  # shorter than a header
    if kind == 2:  # a header with random flags and counts
        return rng.randbytes(12)
    if kind == 3:  # the real query with bytes flipped
        b = bytearray(query)
        for _ in range(3):
            b[rng.randrange(len(b))] = rng.randrange(256)
        return bytes(b)
    if kind == 4:  # a question whose name points at itself
        return struct.pack("!HHHHHH", rng.randrange(65536), 0x0100, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01"
    return query[:rng.randrange(12, len(query))]  # cut inside the question


def port_zero_sender():
    """A raw socket for UDP datagrams from source port 0, to which no reply
    can be sent; None without the privilege."""
    try:
        return socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    except PermissionError:
        return None


def from_port_zero(raw, payload, port):
    # UDP header: source port 0, no checksum (allowed over IPv4).
    raw.sendto(struct.pack("!HHHH", 0, port, 8 + len(payload), 0) + payload, ("127.0.0.1", 0))


def test_garbage_datagram_flood(rilvo_factory):
    d = started(rilvo_factory, with_global("verbosity = 9;"))
    logged_before = len(d.stderr().splitlines())
    query = dns.message.make_query("probe.local.test.", "A", use_edns=0).to_wire()
    rng = random.Random(11)
    sent = 0
    raw = port_zero_sender()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setblocking(False)
        until = time.monotonic() + 10
        while sent < 20000 and time.monotonic() < until:
            with contextlib.suppress(BlockingIOError):
                # Every 20th is a good query whose reply cannot be sent.
                if raw and sent % 20 == 0:
                    from_port_zero(raw, query, d.port)
                else:
                    s.sendto(garbage(rng, query), (d.host, d.port))
                sent += 1
    if raw:
        raw.close()
    assert sent >= 1000
    reply = d.probe_dns(qname="probe.local.test.", timeout=10)
    assert addresses(reply) == {"10.9.9.9"}
    assert d.proc.poll() is None
    log = d.stderr().splitlines()[logged_before:]
    # The reply errors are reported ten times in the life of the process.
    assert sum("Error in udp send" in line for line in log) == (10 if raw else 0), log[:20]
    assert len(log) <= 20, log[:40]
    assert d.stop() == 0
