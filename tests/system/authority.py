"""A small authoritative DNS hierarchy on loopback addresses, served by NSD.

Every server is its own NSD process on port 53 of an address in
127.53.0.0/24, so that each one knows only its own zones and the resolver has
to follow the delegations:

    127.53.0.1  the root zone              (a.rootns.)
    127.53.0.2  tst.                       (ns.tst.)
    127.53.0.3  example.tst. and types.tst. (ns1.example.tst.; types.tst. holds
                HTTPS, SVCB, CAA, TLSA, URI, DNAME and a private type)
    127.53.0.4  other.tst., lame.tst.      (ns-other.example.tst., ns.lame.tst.)
                and loop.tst.
    127.53.0.5  the child zones of the delegations below
    127.53.0.6  a scripted server (FakeDNS, port 53): the replies NSD does not
                give (NOTAUTH, AA on a referral, a late answer, a parent that
                logs each query), from the table SCRIPTED
    127.53.0.9  a silent server: takes UDP datagrams and TCP connections and
                never answers (ns-silent.lame.tst.)

other.tst. is served by a name server inside example.tst., so its delegation
carries no glue and the resolver must look the address up. lame.tst. lists
the silent server first. loop.tst. holds CNAME loops (a -> b -> a and
self -> self) and a chain to a name that does not exist (chain -> dangling ->
gone).

Delegations that leave no usable server: cycle-a.tst. and cycle-b.tst. name
each other's servers, ghost.tst.'s server does not exist, v6only.tst.'s has
an IPv6 address only, selfref.tst. points back at the tst. server, and the
servers of refused.tst., notauth.tst. and servfail.tst. answer with those
codes. halflame.tst. has one refusing and one working server. aaref.tst.
gives AA-flagged referrals down, sideways and up; race.tst. has a server
whose referral leads to the silent server and one that answers late;
glue.tst.'s parent glue differs from the child's address of its server;
deep.tst. (scripted) delegates sub.deep.tst. and logs every query.

Binding port 53 needs root (as in CI) or CAP_NET_BIND_SERVICE.

Run it by hand with `python3 authority.py DIR`; it serves until interrupted.
"""

import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import dns.message
import dns.query
import dns.rcode
import pytest

from fakedns import FakeDNS

# RILVO_AUTH_NET moves the hierarchy to another /24 of 127.0.0.0/8, so that
# test runs of several checkouts on one machine do not meet.
AUTH_NET = os.environ.get("RILVO_AUTH_NET", "127.53.0")
ROOT_IP = f"{AUTH_NET}.1"
TST_IP = f"{AUTH_NET}.2"
EXAMPLE_IP = f"{AUTH_NET}.3"
OTHER_IP = f"{AUTH_NET}.4"
CHILD_IP = f"{AUTH_NET}.5"
SCRIPTED_IP = f"{AUTH_NET}.6"
SILENT_IP = f"{AUTH_NET}.9"

SOA_TIMES = "1 3600 600 86400 300"

ZONES = {
    ".": (ROOT_IP, f"""
$TTL 3600
.            SOA a.rootns. hostmaster.rootns. {SOA_TIMES}
.            NS  a.rootns.
a.rootns.    A   {ROOT_IP}
tst.         NS  ns.tst.
ns.tst.      A   {TST_IP}
"""),
    "tst.": (TST_IP, f"""
$TTL 3600
tst.                  SOA ns.tst. hostmaster.tst. {SOA_TIMES}
tst.                  NS  ns.tst.
ns.tst.               A   {TST_IP}
example.tst.          NS  ns1.example.tst.
ns1.example.tst.      A   {EXAMPLE_IP}
other.tst.            NS  ns-other.example.tst.
types.tst.            NS  ns1.example.tst.
lame.tst.             NS  ns-silent.lame.tst.
lame.tst.             NS  ns.lame.tst.
ns-silent.lame.tst.   A   {SILENT_IP}
ns.lame.tst.          A   {OTHER_IP}
loop.tst.             NS  ns-other.example.tst.
cycle-a.tst.          NS  ns.cycle-b.tst.
cycle-b.tst.          NS  ns.cycle-a.tst.
ghost.tst.            NS  ns.nowhere.example.tst.
v6only.tst.           NS  ns6.example.tst.
selfref.tst.          NS  ns.tst.
refused.tst.          NS  ns.refused.tst.
ns.refused.tst.       A   {EXAMPLE_IP}
notauth.tst.          NS  ns.notauth.tst.
ns.notauth.tst.       A   {SCRIPTED_IP}
servfail.tst.         NS  ns.servfail.tst.
ns.servfail.tst.      A   {SCRIPTED_IP}
halflame.tst.         NS  ns1.halflame.tst.
halflame.tst.         NS  ns2.halflame.tst.
ns1.halflame.tst.     A   {EXAMPLE_IP}
ns2.halflame.tst.     A   {CHILD_IP}
aaref.tst.            NS  ns.aaref.tst.
ns.aaref.tst.         A   {SCRIPTED_IP}
race.tst.             NS  ns-a.race.tst.
race.tst.             NS  ns-b.race.tst.
ns-a.race.tst.        A   {CHILD_IP}
ns-b.race.tst.        A   {SCRIPTED_IP}
glue.tst.             NS  ns.glue.tst.
ns.glue.tst.          A   {CHILD_IP}
deep.tst.             NS  ns.deep.tst.
ns.deep.tst.          A   {SCRIPTED_IP}
"""),
    "example.tst.": (EXAMPLE_IP, f"""
$TTL 3600
example.tst.          SOA ns1.example.tst. hostmaster.example.tst. {SOA_TIMES}
example.tst.          NS  ns1.example.tst.
ns1.example.tst.      A   {EXAMPLE_IP}
ns-other.example.tst. A   {OTHER_IP}
host.example.tst.     A   192.0.2.10
host.example.tst.     A   192.0.2.11
host.example.tst.     TXT "hello from example"
mail.example.tst.     MX  10 host.example.tst.
alias.example.tst.    CNAME www.other.tst.
ns6.example.tst.      AAAA ::1
"""),
    "other.tst.": (OTHER_IP, f"""
$TTL 3600
other.tst.            SOA ns-other.example.tst. hostmaster.other.tst. {SOA_TIMES}
other.tst.            NS  ns-other.example.tst.
www.other.tst.        A   192.0.2.20
"""),
    "types.tst.": (EXAMPLE_IP, f"""
$TTL 3600
types.tst.            SOA ns1.example.tst. hostmaster.types.tst. {SOA_TIMES}
types.tst.            NS  ns1.example.tst.
types.tst.            A   192.0.2.40
types.tst.            HTTPS 1 . alpn="h2,h3" ipv4hint=192.0.2.40
types.tst.            CAA 0 issue "ca.example.net"
types.tst.            CAA 128 iodef "mailto:security@types.tst"
types.tst.            TYPE65280 \\# 6 0001c00c0203
svc.types.tst.        SVCB 1 pool.svc.types.tst. port=8443
svc.types.tst.        HTTPS 0 pool.svc.types.tst.
_443._tcp.types.tst.  TLSA 3 1 1 0c72ac70b745ac19998811b131d662c9ac69dbdbe7cb23e5b514b56664c5d3d6
_http._tcp.types.tst. URI 10 1 "https://www.types.tst/"
dn.types.tst.         DNAME example.tst.
far.types.tst.        DNAME other.tst.
"""),
    "lame.tst.": (OTHER_IP, f"""
$TTL 3600
lame.tst.             SOA ns.lame.tst. hostmaster.lame.tst. {SOA_TIMES}
lame.tst.             NS  ns-silent.lame.tst.
lame.tst.             NS  ns.lame.tst.
ns-silent.lame.tst.   A   {SILENT_IP}
ns.lame.tst.          A   {OTHER_IP}
www.lame.tst.         A   192.0.2.30
"""),
    "loop.tst.": (OTHER_IP, f"""
$TTL 3600
loop.tst.             SOA ns-other.example.tst. hostmaster.loop.tst. {SOA_TIMES}
loop.tst.             NS  ns-other.example.tst.
a.loop.tst.           CNAME b.loop.tst.
b.loop.tst.           CNAME a.loop.tst.
self.loop.tst.        CNAME self.loop.tst.
chain.loop.tst.       CNAME dangling.loop.tst.
dangling.loop.tst.    CNAME gone.loop.tst.
"""),
    "halflame.tst.": (CHILD_IP, f"""
$TTL 3600
halflame.tst.         SOA ns2.halflame.tst. hostmaster.halflame.tst. {SOA_TIMES}
halflame.tst.         NS  ns1.halflame.tst.
halflame.tst.         NS  ns2.halflame.tst.
ns1.halflame.tst.     A   {EXAMPLE_IP}
ns2.halflame.tst.     A   {CHILD_IP}
www.halflame.tst.     A   192.0.2.40
"""),
    "glue.tst.": (CHILD_IP, f"""
$TTL 3600
glue.tst.             SOA ns.glue.tst. hostmaster.glue.tst. {SOA_TIMES}
glue.tst.             NS  ns.glue.tst.
ns.glue.tst.          A   {SCRIPTED_IP}
www.glue.tst.         A   192.0.2.50
"""),
    "race.tst.": (CHILD_IP, f"""
$TTL 3600
race.tst.             SOA ns-a.race.tst. hostmaster.race.tst. {SOA_TIMES}
race.tst.             NS  ns-a.race.tst.
race.tst.             NS  ns-b.race.tst.
ns-a.race.tst.        A   {CHILD_IP}
ns-b.race.tst.        A   {SCRIPTED_IP}
www.race.tst.         NS  ns.www.race.tst.
ns.www.race.tst.      A   {SILENT_IP}
"""),
    "sub.deep.tst.": (CHILD_IP, f"""
$TTL 3600
sub.deep.tst.         SOA ns.sub.deep.tst. hostmaster.sub.deep.tst. {SOA_TIMES}
sub.deep.tst.         NS  ns.sub.deep.tst.
ns.sub.deep.tst.      A   {CHILD_IP}
www.sub.deep.tst.     A   192.0.2.70
www2.sub.deep.tst.    A   192.0.2.71
"""),
    "down.aaref.tst.": (CHILD_IP, f"""
$TTL 3600
down.aaref.tst.       SOA ns.down.aaref.tst. hostmaster.down.aaref.tst. {SOA_TIMES}
down.aaref.tst.       NS  ns.down.aaref.tst.
ns.down.aaref.tst.    A   {CHILD_IP}
www.down.aaref.tst.   A   192.0.2.80
"""),
}

# The scripted server's replies: (name, type, FakeDNS.answer keywords,
# seconds of delay or 0). Its zones are notauth.tst., servfail.tst.,
# aaref.tst., deep.tst. and one server each of race.tst. and glue.tst.
_AAREF_SOA = f"aaref.tst. 3600 SOA ns.aaref.tst. hostmaster.aaref.tst. {SOA_TIMES}"
_SUB_DEEP = dict(ra=False, authority=["sub.deep.tst. 3600 NS ns.sub.deep.tst."],
                 additional=[f"ns.sub.deep.tst. 3600 A {CHILD_IP}"])
SCRIPTED = [
    ("www.notauth.tst.", "A", dict(rcode="NOTAUTH", ra=False), 0),
    ("www.servfail.tst.", "A", dict(rcode="SERVFAIL", ra=False), 0),
    ("www.down.aaref.tst.", "A", dict(aa=True, ra=False, authority=["down.aaref.tst. 3600 NS ns.down.aaref.tst."],
                                      additional=[f"ns.down.aaref.tst. 3600 A {CHILD_IP}"]), 0),
    ("www.side.aaref.tst.", "A", dict(aa=True, ra=False, authority=["aaref.tst. 3600 NS ns.aaref.tst."]), 0),
    ("www.up.aaref.tst.", "A", dict(aa=True, ra=False, authority=["tst. 3600 NS ns.tst."],
                                    additional=[f"ns.tst. 3600 A {TST_IP}"]), 0),
    ("nodata.aaref.tst.", "A", dict(aa=True, ra=False, authority=[_AAREF_SOA]), 0),
    ("bare.aaref.tst.", "A", dict(aa=True, ra=False), 0),
    ("www.race.tst.", "A", dict(rdatas=["192.0.2.61"], aa=True, ra=False), 0.3),
    ("www.glue.tst.", "A", dict(rdatas=["192.0.2.51"], aa=True, ra=False), 0),
    ("www.sub.deep.tst.", "A", _SUB_DEEP, 0),
    ("www2.sub.deep.tst.", "A", _SUB_DEEP, 0),
]

# The zone that answers each name authoritatively, for checks against dig.
AUTHORITY_OF = {name: ip for name, (ip, _) in ZONES.items()}


def server_ips():
    """The NSD addresses in start order."""
    return sorted({ip for ip, _ in ZONES.values()})


def nsd_available():
    return shutil.which("nsd") is not None


def _zone_file_name(zone):
    return "root.zone" if zone == "." else zone.rstrip(".") + ".zone"


def _nsd_config(workdir, ip):
    zones = [z for z, (zip_, _) in ZONES.items() if zip_ == ip]
    lines = [
        "server:",
        f"    ip-address: {ip}",
        "    port: 53",
        "    do-ip6: no",
        "    server-count: 1",
        "    tcp-count: 16",
        "    username: \"\"",
        "    chroot: \"\"",
        "    database: \"\"",
        f"    zonesdir: \"{workdir}\"",
        f"    zonelistfile: \"{workdir}/zone.list\"",
        f"    xfrdfile: \"{workdir}/xfrd.state\"",
        f"    pidfile: \"{workdir}/nsd.pid\"",
        f"    logfile: \"{workdir}/nsd.log\"",
        "    verbosity: 1",
        "    hide-version: yes",
        "remote-control:",
        "    control-enable: no",
    ]
    for z in zones:
        lines += ["zone:", f"    name: \"{z}\"", f"    zonefile: \"{workdir}/{_zone_file_name(z)}\""]
    return "\n".join(lines) + "\n"


class SilentServer:
    """Accepts UDP datagrams and TCP connections on port 53 and answers nothing."""

    def __init__(self, ip):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind((ip, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((ip, 53))
        self.tcp.listen(16)
        self.udp.settimeout(0.2)
        self.tcp.settimeout(0.2)
        self.held = []
        self.datagrams = 0
        self.connections = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                self.udp.recvfrom(4096)
                self.datagrams += 1
            except OSError:
                pass
            try:
                conn, _ = self.tcp.accept()
                self.held.append(conn)
                self.connections += 1
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        self.thread.join(2)
        for s in [self.udp, self.tcp, *self.held]:
            s.close()


def start_scripted_server():
    """The scripted server of SCRIPTED on port 53 of SCRIPTED_IP, started."""
    fake = FakeDNS(host=SCRIPTED_IP, port=53)
    for name, rtype, reply, delay in SCRIPTED:
        reply = dict(reply)
        fake.answer(name, rtype, *reply.pop("rdatas", ()), ttl=3600, **reply)
        if delay:
            fake.misbehave(name, rtype, "delay", seconds=delay)
    return fake.start()


class AuthorityHierarchy:
    """Starts and stops the NSD processes, the scripted and the silent server."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.procs = []
        self.silent = None
        self.scripted = None

    def start(self, timeout=10):
        try:
            for ip in server_ips():
                self._start_nsd(ip)
            self.silent = SilentServer(SILENT_IP)
            self.scripted = start_scripted_server()
            for ip in server_ips():
                self._wait_ready(ip, timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _start_nsd(self, ip):
        d = self.workdir / ip
        d.mkdir(parents=True, exist_ok=True)
        for zone, (zip_, text) in ZONES.items():
            if zip_ == ip:
                (d / _zone_file_name(zone)).write_text(text.lstrip())
        conf = d / "nsd.conf"
        conf.write_text(_nsd_config(d, ip))
        log = open(d / "stderr.txt", "w")
        p = subprocess.Popen(["nsd", "-d", "-c", str(conf)], stdout=log, stderr=log)
        log.close()
        self.procs.append(p)

    def _wait_ready(self, ip, timeout):
        zone = next(z for z, (zip_, _) in ZONES.items() if zip_ == ip)
        q = dns.message.make_query(zone, "SOA")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                r = dns.query.udp(q, ip, port=53, timeout=0.3)
                if r.rcode() == dns.rcode.NOERROR and r.answer:
                    return
            except (dns.exception.Timeout, OSError):
                pass
            for p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError(f"nsd for {ip} ended: {self.log(ip)}")
            time.sleep(0.05)
        raise RuntimeError(f"nsd on {ip} does not answer: {self.log(ip)}")

    def log(self, ip):
        d = self.workdir / ip
        return "".join(f.read_text(errors="replace") for f in [d / "stderr.txt", d / "nsd.log"]
                       if f.exists())

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        if self.silent:
            self.silent.stop()
            self.silent = None
        if self.scripted:
            self.scripted.stop()
            self.scripted = None


# A server section (a configuration template, braces doubled) that resolves
# from the hierarchy's root server.
ROOT_SERVER_SECTION = f"""\
server {{{{
    label = "root";
    root_server = on;
    ip = {ROOT_IP};
    timeout = 1;
    uptest = none;
}}}}
"""


def can_serve_port_53():
    """NSD is installed and this process may bind port 53 (root, as in CI)."""
    return nsd_available() and os.geteuid() == 0


@pytest.fixture(scope="module")
def hierarchy(tmp_path_factory):
    """The hierarchy, running for the tests of one module."""
    h = AuthorityHierarchy(tmp_path_factory.mktemp("authority")).start()
    yield h
    h.stop()


def authority_for(name):
    """Address of the server authoritative for name (the longest zone suffix)."""
    zones = [z for z in ZONES if z == "." or name == z or name.endswith("." + z)]
    return AUTHORITY_OF[max(zones, key=len)]


def dig_answer(server, port, name, rtype, *options):
    """(status word, [(owner, type, rdata text)] of the answer section) as dig
    gets them from server:port with the given extra options."""
    out = subprocess.run(["dig", *options, "+noall", "+comments", "+answer", "-p", str(port),
                          f"@{server}", name, rtype],
                         capture_output=True, text=True, timeout=10).stdout
    status = next(l.split("status: ")[1].split(",")[0] for l in out.splitlines() if "status:" in l)
    records = []
    for line in out.splitlines():
        if line.startswith(";") or not line.strip():
            continue
        owner, _ttl, _cls, typ, rdata = line.split(None, 4)
        records.append((owner.lower(), typ, rdata.strip()))
    return status, records


def dig(name, rtype):
    """(status word, sorted "TYPE rdata" items of name's answer) as dig gets
    them from the server authoritative for name."""
    status, records = dig_answer(authority_for(name), 53, name, rtype, "+norec")
    return status, sorted(f"{typ} {rdata}" for owner, typ, rdata in records
                          if owner == name.lower() and typ in (rtype, "CNAME"))


if __name__ == "__main__":
    h = AuthorityHierarchy(sys.argv[1] if len(sys.argv) > 1 else "/tmp/rilvo-authority").start()
    print("serving; root at", ROOT_IP, flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        h.stop()
