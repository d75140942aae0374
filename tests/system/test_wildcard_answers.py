"""Names answered from a wildcard ("*" entry of an rr section, or one the
control program added): the records go out owned by the name asked, in the
answer and in the authority section, with the owner compressed, so that
dnspython, dig, kdig and glibc keep them. The glibc check runs the daemon
on port 53 of a network namespace the test makes, with a resolv.conf of
its own bound over the namespace's view of /etc/resolv.conf."""

import shutil
import socket
import subprocess

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from harness import RILVO_BIN, global_section

ZONES = """
rr {{
    name = wild.test.;
    a = 192.0.2.20;
    ns = ns.wild.test.;
    soa = ns.wild.test., hostmaster.wild.test., 1, 1h, 10m, 1w, 1h;
}}
rr {{ name = *.wild.test.; a = 192.0.2.21; mx = mail.wild.test., 10; }}
rr {{ name = mail.wild.test.; a = 192.0.2.25; }}
rr {{ name = ns.wild.test.; a = 192.0.2.53; }}
rr {{ name = cn.test.; a = 192.0.2.30; }}
rr {{ name = *.cn.test.; cname = mail.wild.test.; }}
"""

# Nothing listens at the upstream server's address: every answer is local.
SERVER = """server {{
    label = "none";
    ip = 127.0.0.254;
    timeout = 1;
}}
"""

TOOLS = [t for t in ("dig", "kdig") if shutil.which(t)]


@pytest.fixture
def daemon(rilvo_factory):
    d = rilvo_factory(global_section("status_ctl = on;", "query_method = udp_only;") + SERVER + ZONES).start()
    d.probe_dns(qname="wild.test.")
    # A wildcard the control program adds.
    for args in (("a", "ctl.test.", "192.0.2.40"), ("a", "*.ctl.test.", "192.0.2.41")):
        r = d.ctl("add", *args)
        assert r.returncode == 0, r.stderr
    yield d
    assert d.stop() == 0


# The name asked, the type, and the answer as (owner, type, data).
CASES = [
    ("x.wild.test.", "A", [("x.wild.test.", "A", "192.0.2.21")]),
    ("Two.Labels.wild.test.", "A", [("Two.Labels.wild.test.", "A", "192.0.2.21")]),
    ("x.wild.test.", "MX", [("x.wild.test.", "MX", "10 mail.wild.test.")]),
    ("x.cn.test.", "A", [("x.cn.test.", "CNAME", "mail.wild.test."), ("mail.wild.test.", "A", "192.0.2.25")]),
    ("x.ctl.test.", "A", [("x.ctl.test.", "A", "192.0.2.41")]),
]


def records(section):
    return [(rrset.name.to_text(), dns.rdatatype.to_text(rrset.rdtype), rd.to_text())
            for rrset in section for rd in rrset]


def lower(entries):
    return [(owner.lower(), rdtype, data) for owner, rdtype, data in entries]


@pytest.mark.parametrize("qname,rdtype,expected", CASES)
@pytest.mark.parametrize("tcp", [False, True])
def test_wildcard_answer_is_owned_by_the_name_asked(daemon, qname, rdtype, expected, tcp):
    q = dns.message.make_query(qname, rdtype)
    if tcp:
        reply = dns.query.tcp(q, daemon.host, port=daemon.port, timeout=3)
    else:
        reply = dns.query.udp(q, daemon.host, port=daemon.port, timeout=3)
    assert reply.rcode() == dns.rcode.NOERROR and reply.flags & dns.flags.AA
    assert lower(records(reply.answer)) == lower(expected)
    every = records(reply.answer) + records(reply.authority) + records(reply.additional)
    assert not [e for e in every if e[0].startswith("*")], reply


@pytest.mark.parametrize("qname,rdtype,expected", CASES)
def test_wildcard_owner_is_compressed(daemon, qname, rdtype, expected):
    q = dns.message.make_query(qname, rdtype, use_edns=None)
    raw = udp_raw(daemon, q.to_wire())
    # Header and question as sent, then the first answer record: a pointer
    # to the question's name at offset 12.
    assert raw[12:len(q.to_wire())].lower() == q.to_wire()[12:].lower()
    assert raw[len(q.to_wire()):len(q.to_wire()) + 2] == b"\xc0\x0c"


def udp_raw(d, wire):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(wire, (d.host, d.port))
        return s.recvfrom(65535)[0]


@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("qname,rdtype,expected", CASES)
def test_tools_keep_the_wildcard_answer(daemon, tool, qname, rdtype, expected):
    tries = "+tries=1" if tool == "dig" else "+retry=0"
    r = subprocess.run([tool, f"@{daemon.host}", "-p", str(daemon.port), qname, rdtype, "+time=3", tries,
                        "+noall", "+answer"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stdout + r.stderr
    got = [ln.split() for ln in r.stdout.splitlines() if ln and not ln.startswith(";")]
    assert [(f[0].lower(), f[3], " ".join(f[4:])) for f in got] == lower(expected), r.stdout


NAMESPACE_SCRIPT = """\
set -e
ip link set lo up
mount --bind "$1/resolv.conf" /etc/resolv.conf
mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf
"$2" -c "$1/rilvo.conf" 2>"$1/stderr.txt" &
pid=$!
trap 'kill $pid; wait $pid' EXIT
for i in $(seq 50); do
    if getent ahosts "$3"; then exit 0; fi
    sleep 0.1
done
exit 1
"""


def test_getent_resolves_a_wildcard_name_through_the_daemon(tmp_path):
    unshare = shutil.which("unshare")
    if not unshare or subprocess.run([unshare, "--user", "--map-root-user", "--net", "--mount", "true"],
                                     capture_output=True).returncode != 0:
        pytest.skip("no network and mount namespaces to run glibc against the daemon")
    (tmp_path / "cache").mkdir()
    config = (global_section("query_method = udp_only;") + SERVER + ZONES).format(host="127.0.0.1", port=53, cache_dir=tmp_path / "cache")
    (tmp_path / "rilvo.conf").write_text(config)
    (tmp_path / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    (tmp_path / "nsswitch.conf").write_text("hosts: dns\n")
    r = subprocess.run([unshare, "--user", "--map-root-user", "--net", "--mount", "sh", "-c", NAMESPACE_SCRIPT,
                        "sh", str(tmp_path), RILVO_BIN, "x.wild.test"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr + (tmp_path / "stderr.txt").read_text()
    assert {ln.split()[0] for ln in r.stdout.splitlines()} == {"192.0.2.21"}
    assert "x.wild.test" in r.stdout
