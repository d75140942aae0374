"""The shared cache on a real redis-server that the test starts on a free
loopback port: a second instance answers what the first resolved without
asking the upstream; a store that stops or never answers, and a damaged
value under a key, leave the answers as without the store; the counts show
in `rilvo-ctl stats` and the metrics."""

import shutil
import socket
import subprocess
import time
import urllib.request

import dns.rcode
import pytest
from prometheus_client.parser import text_string_to_metric_families

from fakedns import FakeDNS
from harness import fake_server_section, free_port, global_section

pytestmark = pytest.mark.skipif(not shutil.which("redis-server"), reason="redis-server is not installed")

NAMES = [f"n{i}.fleet.example." for i in range(40)]


class Redis:
    """A redis-server subprocess without persistence, stopped by PID."""

    def __init__(self, workdir):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", str(workdir)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while self.command("PING") != b"+PONG":
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.05)

    def command(self, *args):
        """One command in the store's wire form; the first reply line (bulk
        replies: their data), or None when the store cannot be reached."""
        out = b"*%d\r\n" % len(args) + b"".join(
            b"$%d\r\n%s\r\n" % (len(a), a) for a in (x if isinstance(x, bytes) else str(x).encode() for x in args))
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(out)
                data = b""
                while b"\r\n" not in data or (data.startswith(b"$") and not data.startswith(b"$-1") and
                                               len(data) < int(data[1:data.index(b"\r\n")]) + len(data[:data.index(b"\r\n")]) + 4):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return None
        head = data[:data.index(b"\r\n")] if b"\r\n" in data else data
        if head.startswith(b"$") and head != b"$-1":
            return data[len(head) + 2:len(head) + 2 + int(head[1:])]
        return head

    def keys(self):
        return int(self.command("DBSIZE")[1:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.fixture
def redis(tmp_path):
    r = Redis(tmp_path)
    yield r
    r.stop()


def instance(rilvo_factory, up, store_port, name, *options):
    """An instance with the server section's defaults (its data is kept past
    its TTL, and shared while the TTL lasts)."""
    conf = (global_section("status_ctl = on;", "query_method = udp_only;", f'shared_cache = "127.0.0.1:{store_port}";',
                           "shared_cache_timeout = 200;", *options) + fake_server_section(timeout=2))
    conf = conf.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
    d = rilvo_factory(conf, name=name).start()
    d.probe_dns(qname="localhost.")
    return d


def status(d):
    r = d.ctl("status")
    assert r.returncode == 0, r.stderr
    return r.stdout


def shared_stats(d):
    """The shared_cache.* figures of `rilvo-ctl stats`, without the prefix."""
    r = d.ctl("stats")
    assert r.returncode == 0, r.stderr
    return {name[len("shared_cache."):]: int(value) for name, value in (line.split(" ") for line in r.stdout.splitlines())
            if name.startswith("shared_cache.")}


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        text = r.read().decode()
    return {s.name: s.value for family in text_string_to_metric_families(text) for s in family.samples
            if s.name.startswith("rilvo_shared_cache_")}


def test_second_instance_answers_what_the_first_resolved(rilvo_factory, redis):
    with FakeDNS() as up:
        for name in NAMES:
            up.answer(name, "A", "192.0.2.7", ttl=3600)
        up.answer("gone.fleet.example.", "A", rcode="NXDOMAIN", aa=True,
                  authority=["fleet.example. 600 IN SOA ns.fleet.example. h.fleet.example. 1 2 3 4 600"])
        a = instance(rilvo_factory, up, redis.port, "a")
        for name in NAMES + ["gone.fleet.example."]:
            a.query(name)
        deadline = time.monotonic() + 10
        while redis.keys() < len(NAMES) + 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert redis.keys() == len(NAMES) + 1
        assert 0 < int(redis.command("TTL", "rilvo:n0.fleet.example.")[1:]) <= 3600
        metrics_port = free_port()
        b = instance(rilvo_factory, up, redis.port, "b", f'metrics_listen = "127.0.0.1:{metrics_port}";')
        up.clear_log()
        for name in NAMES:
            r = b.query(name)
            assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].address == "192.0.2.7", name
            assert 0 < r.answer[0].ttl <= 3600
        assert b.query("gone.fleet.example.").rcode() == dns.rcode.NXDOMAIN
        assert [q.qname for q in up.queries] == []
        assert f"{len(NAMES) + 1} hits, 1 misses" in status(b)  # the start-up probe missed
        assert shared_stats(a) == {"hits": 0, "misses": len(NAMES) + 2, "writes": len(NAMES) + 1, "errors": 0,
                                   "decode_failures": 0, "other_versions": 0, "writes_dropped": 0,
                                   "lookups_held_back": 0, "up": 1}
        figures = shared_stats(b)
        assert (figures["hits"], figures["misses"], figures["writes"]) == (len(NAMES) + 1, 1, 0)
        assert scrape(metrics_port) == {
            "rilvo_shared_cache_hits_total": len(NAMES) + 1, "rilvo_shared_cache_misses_total": 1,
            "rilvo_shared_cache_writes_total": 0, "rilvo_shared_cache_errors_total": 0,
            "rilvo_shared_cache_decode_failures_total": 0, "rilvo_shared_cache_other_version_values_total": 0,
            "rilvo_shared_cache_dropped_writes_total": 0, "rilvo_shared_cache_skipped_lookups_total": 0,
            "rilvo_shared_cache_up": 1}
        b.ctl("stats", "reset")
        assert shared_stats(b)["hits"] == 0


def test_a_key_expires_with_the_data(rilvo_factory, redis):
    with FakeDNS() as up:
        up.answer("short.fleet.example.", "A", "192.0.2.6", ttl=2)
        a = instance(rilvo_factory, up, redis.port, "a", "min_ttl = 0;")
        a.query("short.fleet.example.")
        deadline = time.monotonic() + 10
        while redis.keys() < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert 0 < int(redis.command("TTL", "rilvo:short.fleet.example.")[1:]) <= 2
        deadline = time.monotonic() + 10
        while redis.keys() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert redis.keys() == 0
        b = instance(rilvo_factory, up, redis.port, "b", "min_ttl = 0;")
        up.clear_log()
        assert b.query("short.fleet.example.").answer
        assert [str(q.qname) for q in up.queries] == ["short.fleet.example."]


@pytest.mark.parametrize("password, shared", [("s3cret", True), ("wrong", False)])
def test_the_password_is_sent_and_never_shown(rilvo_factory, redis, password, shared):
    redis.command("CONFIG", "SET", "requirepass", "s3cret")

    def keys():
        r = subprocess.run(["redis-cli", "-p", str(redis.port), "-a", "s3cret", "--no-auth-warning", "DBSIZE"],
                           capture_output=True, text=True, timeout=10)
        return int(r.stdout)

    with FakeDNS() as up:
        up.answer(NAMES[0], "A", "192.0.2.5", ttl=3600)
        d = instance(rilvo_factory, up, redis.port, "d", f'shared_cache_password = "{password}";')
        assert d.query(NAMES[0]).answer
        deadline = time.monotonic() + 10
        while shared and keys() < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert keys() == (1 if shared else 0)
        report = status(d)
        assert f"127.0.0.1:{redis.port}: {'up' if shared else 'held back'};" in report
        assert ("authentication failed" in d.stderr()) != shared
        assert password not in report and password not in d.stderr()


def silent_listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


@pytest.mark.parametrize("fault", ["stopped", "silent"])
def test_a_failing_store_leaves_the_answers_as_without_it(rilvo_factory, redis, fault):
    with FakeDNS() as up, silent_listener() as silent:
        for name in NAMES:
            up.answer(name, "A", "192.0.2.8", ttl=3600)
        port = redis.port if fault == "stopped" else silent.getsockname()[1]
        d = instance(rilvo_factory, up, port, "d")
        assert d.query(NAMES[0]).answer
        redis.stop()
        start = time.monotonic()
        for name in NAMES[1:]:
            t = time.monotonic()
            r = d.query(name, timeout=2)
            assert r.rcode() == dns.rcode.NOERROR and r.answer, name
            assert time.monotonic() - t < 1.0, name
        assert time.monotonic() - start < 5
        report = status(d)
        assert "held back" in report
        assert d.stderr().count("failed (") == 1
        figures = shared_stats(d)
        assert figures["up"] == 0 and figures["errors"] >= 1 and figures["lookups_held_back"] >= 1


@pytest.mark.parametrize("value, counted", [
    (b"garbage", "decode_failures"),
    (b"RLVS\x01\x03bad\x00\x00\x00\x00", "decode_failures"),  # a damaged name
    (b"RLVS\x09future", "other_versions"),
])
def test_a_damaged_value_is_ignored_and_counted(rilvo_factory, redis, value, counted):
    with FakeDNS() as up:
        up.answer("bad.fleet.example.", "A", "192.0.2.9", ttl=3600)
        redis.command("SET", "rilvo:bad.fleet.example.", value)
        d = instance(rilvo_factory, up, redis.port, "d")
        r = d.query("bad.fleet.example.")
        assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].address == "192.0.2.9"
        figures = shared_stats(d)
        assert figures["hits"] == 0 and figures[counted] == 1
        assert figures["decode_failures"] + figures["other_versions"] == 1
        assert "0 hits" in status(d)
        assert [str(q.qname) for q in up.queries if str(q.qname) == "bad.fleet.example."] == ["bad.fleet.example."]
