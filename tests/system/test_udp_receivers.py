"""The UDP front door on several CPUs: one listening socket per CPU the
daemon may run on at start, all on the same address; a second daemon on that
address is still refused; every socket answers, cache hits and forwarded
queries alike, from the address the client asked; a datagram taken in on a
receiver's CPU goes to that receiver, one taken in on another CPU to any of
them, whatever its source port."""

import os
import re
import socket
import struct
import time
from pathlib import Path

import dns.message
import pytest

from fakedns import FakeDNS
from harness import Rilvo, fake_server_section, global_section

CONFIG = global_section("query_method = udp_only;", "status_ctl = on;") + fake_server_section(timeout=2) + """\
rr {{ name = probe.local.test.; a = 10.9.9.9; }}
"""


def udp_sockets_on(pid, host, port):
    """How many UDP sockets of process pid are bound to host:port (another
    test's daemon may listen on the same port of another address)."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for line in Path(f"/proc/{pid}/net/udp").read_text().splitlines()[1:]:
        fields = line.split()
        ip, hexport = fields[1].split(":")
        bound = socket.inet_ntoa(struct.pack("<I", int(ip, 16)))
        if bound == host and int(hexport, 16) == port and fields[9] in inodes:
            count += 1
    return count


def start(rilvo_factory, up, cpus=None):
    conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
    d = rilvo_factory(conf)
    saved = os.sched_getaffinity(0)
    try:
        if cpus:
            os.sched_setaffinity(0, cpus)  # inherited by the daemon
        d.start()
    finally:
        os.sched_setaffinity(0, saved)
    d.probe_dns(qname="probe.local.test.")
    return d


@pytest.fixture
def upstream():
    with FakeDNS() as up:
        yield up


def ask_from_many_ports(d, names, clients=48, timeout=3):
    """Sends each name from clients fresh sockets (so that the kernel spreads
    them over the daemon's sockets); returns the replies with their sources."""
    socks = []
    try:
        for i in range(clients):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        for i, s in enumerate(socks):
            q = dns.message.make_query(names[i % len(names)], "A")
            s.sendto(q.to_wire(), (d.host, d.port))
        replies = []
        deadline = time.monotonic() + timeout
        for s in socks:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            data, source = s.recvfrom(4096)
            replies.append((dns.message.from_wire(data), source))
        return replies
    finally:
        for s in socks:
            s.close()


def test_one_socket_per_cpu_at_start(rilvo_factory, upstream):
    cpus = len(os.sched_getaffinity(0))
    d = start(rilvo_factory, upstream)
    assert udp_sockets_on(d.proc.pid, d.host, d.port) == min(cpus, 16)
    if cpus > 1:
        one = start(rilvo_factory, upstream, cpus={min(os.sched_getaffinity(0))})
        assert udp_sockets_on(one.proc.pid, one.host, one.port) == 1


def test_threads_are_named_for_their_work(rilvo_factory, upstream):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    d = start(rilvo_factory, upstream, cpus=set(cpus))
    upstream.answer("named.example.com.", "A", "192.0.2.5")
    assert d.query("named.example.com.").answer  # the socket pool starts with the first upstream query
    names = sorted(Path(f"/proc/{d.proc.pid}/task/{t}/comm").read_text().strip()
                   for t in os.listdir(f"/proc/{d.proc.pid}/task"))
    want = {"udp 0", "tcp 0", "socket pool", "control"}
    if len(cpus) > 1:
        want |= {"udp 1", "tcp 1"}
    assert want <= set(names), names


def test_second_daemon_on_the_address_is_refused(rilvo_factory, upstream, tmp_path):
    first = start(rilvo_factory, upstream)
    conf = CONFIG.replace("{up_host}", upstream.host).replace("{up_port}", str(upstream.port))
    second = Rilvo(tmp_path / "second", conf, port=first.port).start(ready=None)
    try:
        assert second.proc.wait(10) != 0
    finally:
        second.stop()
    assert "Could not bind to udp socket: Address already in use" in second.stderr()
    assert first.probe_dns(qname="probe.local.test.").answer


def test_every_socket_answers_hits_and_forwarded_queries(rilvo_factory, upstream):
    for i in range(8):
        upstream.answer(f"h{i}.example.com.", "A", f"192.0.2.{i + 1}", ttl=300)
    d = start(rilvo_factory, upstream)
    names = ["probe.local.test."] + [f"h{i}.example.com." for i in range(8)]
    for rounds in range(2):  # misses through the query threads, then cache hits
        for reply, source in ask_from_many_ports(d, names):
            assert source == (d.host, d.port)
            assert reply.rcode() == 0 and reply.answer
            name = reply.question[0].name.to_text()
            want = "10.9.9.9" if name == "probe.local.test." else f"192.0.2.{int(name[1]) + 1}"
            assert reply.answer[0][0].address == want


def receiver_split(d):
    """{cpu: datagrams} of the status report's receivers line, and the line."""
    r = d.ctl("status")
    assert r.returncode == 0, r.stderr
    line = next(l for l in r.stdout.splitlines() if "udp receiver" in l)
    return {int(c): int(n) for c, n in re.findall(r"cpu (\d+) (\d+)", line)}, line


def ask_from_one_port(d, count, cpu):
    """count queries for a local name from one source port, sent from cpu
    (loopback takes a datagram in on the sender's CPU)."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            for i in range(count):
                q = dns.message.make_query("probe.local.test.", "A")
                s.sendto(q.to_wire(), (d.host, d.port))
                assert dns.message.from_wire(s.recv(4096)).answer
    finally:
        os.sched_setaffinity(0, saved)


@pytest.mark.parametrize("sender", ["own", "other"])
def test_datagrams_steered_by_the_cpu_that_took_them_in(rilvo_factory, upstream, sender):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        pytest.skip("needs three CPUs")
    daemon_cpus, other = cpus[:2], cpus[2]
    d = start(rilvo_factory, upstream, cpus=set(daemon_cpus))
    before, line = receiver_split(d)
    assert "steered by CPU" in line and sorted(before) == daemon_cpus
    ask_from_one_port(d, 200, daemon_cpus[1] if sender == "own" else other)
    after, _ = receiver_split(d)
    got = {cpu: after[cpu] - before[cpu] for cpu in daemon_cpus}
    assert sum(got.values()) == 200
    if sender == "own":
        # The receiver on the sender's CPU takes them all.
        assert got[daemon_cpus[1]] == 200
    else:
        # One source port, yet both receivers share the load.
        assert min(got.values()) >= 40, got
