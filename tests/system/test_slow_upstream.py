"""A slow upstream does not starve the answers that need none: with an
upstream that answers after 5 s and ten new names a second, every query for
a cached name and for a local record is answered (UDP and TCP), and the
misses that the full budget pushes out get server failure. Every loop is
bounded in count and time."""

import socket
import time

import dns.message
import dns.query
import dns.rcode

from fakedns import FakeDNS
from harness import fake_server_section, global_section

CONFIG = global_section("status_ctl = on;", "proc_limit = 4;", "procq_limit = 6;",
                        "query_method = udp_only;") + fake_server_section(timeout=8) + """\
rr {{ name = probe.local.test.; a = 10.9.9.9; }}
"""


def answered(d, qname, tcp=False):
    q = dns.message.make_query(qname, "A")
    try:
        if tcp:
            r = dns.query.tcp(q, d.host, port=d.port, timeout=1)
        else:
            r = dns.query.udp(q, d.host, port=d.port, timeout=1)
    except (dns.exception.Timeout, OSError, EOFError):
        return False
    return r.rcode() == dns.rcode.NOERROR and bool(r.answer)


def test_hits_and_local_answers_never_wait_behind_slow_misses(rilvo_factory):
    with FakeDNS() as up:
        up.answer("cached.example.", "A", "192.0.2.1", ttl=3600)
        conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
        d = rilvo_factory(conf).start()
        d.probe_dns(qname="probe.local.test.")
        assert answered(d, "cached.example.")
        failed, probes = [], 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as misses:
            start = time.monotonic()
            sent = 0
            while time.monotonic() - start < 8 and sent < 80:
                # Ten new names a second, each answered upstream after 5 s.
                while sent < 10 * (time.monotonic() - start) and sent < 80:
                    name = f"n{sent}.slow.example."
                    up.answer(name, "A", "192.0.2.9")
                    up.misbehave(name, "A", "delay", seconds=5)
                    misses.sendto(dns.message.make_query(name, "A").to_wire(), (d.host, d.port))
                    sent += 1
                for qname, tcp in (("cached.example.", False), ("probe.local.test.", False),
                                   ("cached.example.", probes % 10 == 0)):
                    probes += 1
                    if not answered(d, qname, tcp):
                        failed.append((round(time.monotonic() - start, 2), qname, tcp))
                time.sleep(0.05)
            misses.settimeout(0.2)
            replies = []
            try:
                while len(replies) < 80:
                    replies.append(dns.message.from_wire(misses.recv(4096)))
            except (socket.timeout, OSError):
                pass
        assert not failed, f"{len(failed)} of {probes} probes failed: {failed[:10]}"
        assert probes > 100
        # The pushed-out misses were answered, with server failure.
        assert any(r.rcode() == dns.rcode.SERVFAIL for r in replies)
        status = d.ctl("status").stdout
        shed = int(status.split(" waiting queries answered with server failure")[0].rsplit("\n", 1)[1])
        assert shed > 0, status
