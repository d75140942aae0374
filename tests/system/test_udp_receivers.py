"""The UDP front door on several CPUs: one listening socket per CPU the
daemon may run on at start, all on the same address; a second daemon on that
address is still refused; every socket answers, cache hits and forwarded
queries alike, from the address the client asked."""

import os
import socket
import time
from pathlib import Path

import dns.message
import pytest

from fakedns import FakeDNS
from harness import Rilvo, fake_server_section, global_section

CONFIG = global_section("query_method = udp_only;") + fake_server_section(timeout=2) + """\
rr {{ name = probe.local.test.; a = 10.9.9.9; }}
"""


def udp_sockets_on(pid, port):
    """How many UDP sockets of process pid are bound to port."""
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
        if int(fields[1].split(":")[1], 16) == port and fields[9] in inodes:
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
    assert udp_sockets_on(d.proc.pid, d.port) == min(cpus, 16)
    if cpus > 1:
        one = start(rilvo_factory, upstream, cpus={min(os.sched_getaffinity(0))})
        assert udp_sockets_on(one.proc.pid, one.port) == 1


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
