"""A random-subdomain flood into a full cache (perm_cache 2 MB, every query
a new name): the cache evicts as data arrives instead of stalling, so a hot
cached name is answered throughout, the throughput once the cache is full
stays within a factor 2 of the throughput while it fills, and the memory the
daemon takes stays within 25 % of perm_cache above that of a daemon that
caches nothing. Bounded in queries and time; loopback only."""

import re
import shutil
import subprocess
import threading
import time

import dns.exception
import dns.message
import dns.query
import dns.rcode
import dns.rrset
import pytest

from fakedns import FakeDNS
from harness import RILVO_BIN, fake_server_section, global_section
from test_flood import rss_kb, sanitized

pytestmark = pytest.mark.skipif(shutil.which("dnsperf") is None, reason="dnsperf is not installed")

PERM_CACHE_KB = 2048
FILL_NAMES = 3000      # less than the 2 MB hold: the cache is still filling
FULL_NAMES = 24000     # several times what it holds: every merge evicts


def config(perm_cache):
    return (global_section("query_method = udp_only;", f"perm_cache = {perm_cache};")
            + fake_server_section(timeout=2))


def answer_any(query, info):
    reply = dns.message.make_response(query)
    reply.answer.append(dns.rrset.from_text(query.question[0].name, 3600, "IN", "A", "192.0.2.99"))
    return reply


def flood(d, path, names):
    """Asks every name of the list once with dnsperf, fewer at a time than
    proc_limit (hits waiting behind a full query budget are another matter);
    returns the answered queries per second."""
    path.write_text("".join(f"{n} A\n" for n in names))
    r = subprocess.run(["dnsperf", "-s", d.host, "-p", str(d.port), "-d", str(path), "-n", "1", "-l", "60",
                        "-q", "30", "-t", "2", "-c", "4", "-T", "2"],
                       capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stderr
    completed = int(re.search(r"Queries completed:\s+(\d+)", r.stdout).group(1))
    assert completed >= 0.95 * len(names), r.stdout
    return float(re.search(r"Queries per second:\s+([\d.]+)", r.stdout).group(1))


class Prober(threading.Thread):
    """Asks for the hot name every 20 ms until stopped; counts failures."""

    def __init__(self, d):
        super().__init__(daemon=True)
        self.d, self.sent, self.failed, self.stopping = d, 0, 0, threading.Event()

    def run(self):
        q = dns.message.make_query("hot.cached.test.", "A")
        while not self.stopping.wait(0.02) and self.sent < 10000:
            self.sent += 1
            try:
                reply = dns.query.udp(q, self.d.host, port=self.d.port, timeout=1)
                ok = reply.rcode() == dns.rcode.NOERROR and reply.answer
            except (dns.exception.Timeout, OSError):
                ok = False
            self.failed += not ok


def run_flood(rilvo_factory, tmp_path, up, perm_cache, name):
    d = rilvo_factory(config(perm_cache).replace("{up_host}", up.host).replace("{up_port}", str(up.port)),
                      name=name).start()
    d.probe_dns(qname="hot.cached.test.")
    prober = Prober(d)
    prober.start()
    begin = time.monotonic()
    filling = flood(d, tmp_path / f"{name}-fill", [f"f{i}.{name}.flood.test." for i in range(FILL_NAMES)])
    full = flood(d, tmp_path / f"{name}-full", [f"r{i}.{name}.flood.test." for i in range(FULL_NAMES)])
    prober.stopping.set()
    prober.join()
    rss = rss_kb(d.proc.pid)
    assert time.monotonic() - begin < 120
    assert d.stop() == 0
    return filling, full, rss, prober


def test_flood_into_full_cache(rilvo_factory, tmp_path):
    with FakeDNS() as up:
        up.handler(answer_any)
        _, _, base_rss, _ = run_flood(rilvo_factory, tmp_path, up, 0, "base")
        filling, full, rss, prober = run_flood(rilvo_factory, tmp_path, up, PERM_CACHE_KB, "full")
    assert prober.sent >= 50
    assert prober.failed <= 0.01 * prober.sent, f"{prober.failed} of {prober.sent} probes failed"
    assert full >= filling / 2, f"{full:.0f} q/s once full, {filling:.0f} q/s while filling"
    # A sanitizer's shadow memory grows with every byte the daemon touches.
    if not sanitized(RILVO_BIN):
        assert rss - base_rss <= 1.25 * PERM_CACHE_KB, f"RSS {rss} kB, {base_rss} kB without a cache"
