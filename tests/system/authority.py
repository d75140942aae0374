"""A small authoritative DNS hierarchy on loopback addresses, served by NSD.

Every server is its own NSD process on port 53 of an address in
127.53.0.0/24, so that each one knows only its own zones and the resolver has
to follow the delegations:

    127.53.0.1  the root zone              (a.rootns.)
    127.53.0.2  tst.                       (ns.tst.)
    127.53.0.3  example.tst.               (ns1.example.tst.)
    127.53.0.4  other.tst., lame.tst.      (ns-other.example.tst., ns.lame.tst.)
                and loop.tst.
    127.53.0.9  a silent server: takes UDP datagrams and TCP connections and
                never answers (ns-silent.lame.tst.)

other.tst. is served by a name server inside example.tst., so its delegation
carries no glue and the resolver must look the address up. lame.tst. lists
the silent server first. loop.tst. holds CNAME loops (a -> b -> a and
self -> self). Binding port 53 needs root (as in CI) or CAP_NET_BIND_SERVICE.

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

# RILVO_AUTH_NET moves the hierarchy to another /24 of 127.0.0.0/8, so that
# test runs of several checkouts on one machine do not meet.
AUTH_NET = os.environ.get("RILVO_AUTH_NET", "127.53.0")
ROOT_IP = f"{AUTH_NET}.1"
TST_IP = f"{AUTH_NET}.2"
EXAMPLE_IP = f"{AUTH_NET}.3"
OTHER_IP = f"{AUTH_NET}.4"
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
lame.tst.             NS  ns-silent.lame.tst.
lame.tst.             NS  ns.lame.tst.
ns-silent.lame.tst.   A   {SILENT_IP}
ns.lame.tst.          A   {OTHER_IP}
loop.tst.             NS  ns-other.example.tst.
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
"""),
    "other.tst.": (OTHER_IP, f"""
$TTL 3600
other.tst.            SOA ns-other.example.tst. hostmaster.other.tst. {SOA_TIMES}
other.tst.            NS  ns-other.example.tst.
www.other.tst.        A   192.0.2.20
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
"""),
}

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


class AuthorityHierarchy:
    """Starts and stops the NSD processes and the silent server."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.procs = []
        self.silent = None

    def start(self, timeout=10):
        try:
            for ip in server_ips():
                self._start_nsd(ip)
            self.silent = SilentServer(SILENT_IP)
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


def dig(name, rtype):
    """(status word, sorted "TYPE rdata" items of name's answer) as dig gets
    them from the server authoritative for name."""
    out = subprocess.run(["dig", "+norec", "+noall", "+comments", "+answer", "-p", "53",
                          f"@{authority_for(name)}", name, rtype],
                         capture_output=True, text=True, timeout=10).stdout
    status = next(l.split("status: ")[1].split(",")[0] for l in out.splitlines() if "status:" in l)
    items = []
    for line in out.splitlines():
        if line.startswith(";") or not line.strip():
            continue
        owner, _ttl, _cls, typ, rdata = line.split(None, 4)
        if owner.lower() == name.lower() and typ in (rtype, "CNAME"):
            items.append(f"{typ} {rdata.strip()}")
    return status, sorted(items)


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
