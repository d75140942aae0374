"""Fixtures of the system tests."""

import os
import subprocess

import pytest

from harness import Rilvo, global_section

# A configuration that needs no upstream: the server section points at a
# loopback address nothing listens on.
MINIMAL_CONFIG = global_section("query_method = udp_only;") + """server {{
    label = "none";
    ip = 127.0.0.254;
    timeout = 1;
}}
"""


@pytest.fixture
def rilvo_factory(tmp_path):
    """Makes daemons; every one still running at the end is stopped."""
    made = []

    def make(config=MINIMAL_CONFIG, args=(), name=None, **kw):
        d = Rilvo(tmp_path / (name or f"d{len(made)}"), config, args=args, **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        if d.proc is not None and d.proc.poll() is None:
            d.stop()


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
