"""Upstream server status through the daemon: exec and query uptests decide
which server section gets the queries, on-query and on-time-out testing,
schemes, the life of the server status thread, ping in the host and in
network namespaces, and reloads and address changes that must not wait for a
ping to a dead server. Every daemon's standard error (or the files named by
log_path in TSAN_OPTIONS / ASAN_OPTIONS) must be free of sanitizer reports, so
a sanitizer build of rilvo can run this file as is (RILVO_BIN)."""

import concurrent.futures
import glob
import itertools
import os
import re
import subprocess
import threading
import time

import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest

from fakedns import FakeDNS
from harness import RILVO_BIN, free_port

GLOBAL = """
global {{{{
    server_ip = {{host}};
    server_port = {{port}};
    cache_dir = "{{cache_dir}}";
    run_as = "";
    status_ctl = on;
    query_method = udp_only;
    par_queries = 1;
    timeout = 1;
    scheme_file = "{scheme_file}";
}}}}
rr {{{{ name = probe.test.; a = 10.9.9.9; }}}}
"""

SANITIZER_REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:")
names = itertools.count()


def section(label, ip, **opts):
    """A server section in the harness' format (braces doubled)."""
    body = "".join(f" {k} = {v};" for k, v in opts.items())
    return f'server {{{{ label = "{label}"; ip = {ip};{body} }}}}\n'


def config(tmp_path, *sections):
    return GLOBAL.format(scheme_file=tmp_path / "scheme") + "".join(sections)


def fake(up):
    """Section options that point at a fake upstream."""
    return {"port": up.port, "timeout": 1, "proxy_only": "on"}


def answers_all(up, address):
    """The fake answers every A query with address, except names passed to
    silence()."""
    up.silent = set()

    def handler(msg, info):
        r = dns.message.make_response(msg)
        q = msg.question[0]
        if q.name.to_text() in up.silent:
            return None
        if q.rdtype == dns.rdatatype.A:
            r.answer.append(dns.rrset.from_text(q.name, 60, dns.rdataclass.IN, dns.rdatatype.A, address))
        return r
    up.handler(handler)
    return up


def silence(up, name):
    up.silent.add(name)
    up.misbehave(name, "A", "drop")


@pytest.fixture
def ups():
    """Two fake upstreams: a answers 192.0.2.1, b 192.0.2.2."""
    with FakeDNS() as a, FakeDNS() as b:
        yield {"a": answers_all(a, "192.0.2.1"), "b": answers_all(b, "192.0.2.2")}


@pytest.fixture
def daemons(rilvo_factory):
    """rilvo_factory; afterwards no daemon may have reported a sanitizer error."""
    made = []

    def make(*a, **kw):
        made.append(rilvo_factory(*a, **kw))
        return made[-1]

    yield make
    for d in made:
        if d.proc is None:
            continue
        d.stop()
        text = d.stderr() + sanitizer_logs(d.proc.pid)
        report = SANITIZER_REPORT.search(text)
        assert report is None, text[report.start():][:4000]


def sanitizer_logs(pid):
    """What the sanitizers wrote for process pid into their log_path files."""
    out = ""
    for var in ("TSAN_OPTIONS", "ASAN_OPTIONS"):
        m = re.search(r"log_path=(\S+)", os.environ.get(var, ""))
        for path in glob.glob(f"{m.group(1)}.{pid}") if m else []:
            with open(path, errors="replace") as f:
                out += f.read()
    return out


def start(make, conf, args=()):
    d = make(conf, args=args).start()
    d.probe_dns(qname="probe.test.")
    return d


def unique_name():
    return f"n{next(names)}-{os.getpid()}.status.test."


def asked(d, ups, name=None):
    """Queries name (a fresh one by default); returns the labels of the fake
    upstreams that received it."""
    name = name or unique_name()
    r = d.query(name, "A", timeout=5)
    assert r.rcode() == dns.rcode.NOERROR, r
    return sorted(label for label, up in ups.items() if any(q.qname == name for q in up.queries))


def ok(r):
    assert r.returncode == 0, (r.stdout, r.stderr)
    return r.stdout


def states(d):
    """{label: [(ip, "yes"/"no"), ...]} from the configuration report."""
    out, label = {}, None
    lines = ok(d.ctl("status")).splitlines()
    for i, line in enumerate(lines):
        if line.startswith("\tlabel: "):
            label = line[len("\tlabel: "):]
            out[label] = []
        elif line.startswith("\tip: "):
            out[label].append((line[len("\tip: "):], lines[i + 1].split(": ")[1]))
    return out


def up_states(d):
    """{label: "yes"/"no"} for sections with one address."""
    return {label: addrs[0][1] for label, addrs in states(d).items() if len(addrs) == 1}


def status_thread_running(d):
    return "server status thread is running.\n" in ok(d.ctl("status"))


def wait_until(what, timeout=8, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        assert time.monotonic() < deadline, f"not within {timeout}s: {what.__doc__ or what}"
        time.sleep(step)


def exec_and_plain(tmp_path, ups, cmd, interval, *extra):
    """Section a (at fake a) with the exec uptest cmd, section b (at fake b)
    without uptest, then the extra sections."""
    return config(
        tmp_path,
        section("a", "127.0.0.1", uptest="exec", uptest_cmd=f'"{cmd}"', interval=interval, **fake(ups["a"])),
        section("b", "127.0.0.1", uptest="none", **fake(ups["b"])), *extra)


def lines_in(path):
    return len(path.read_text().splitlines()) if path.exists() else 0


def test_exec_uptest_moves_queries_between_sections(daemons, ups, tmp_path):
    flag = tmp_path / "flag"
    flag.touch()
    d = start(daemons, exec_and_plain(tmp_path, ups, f"test -e {flag}", 1))
    assert up_states(d) == {"a": "yes", "b": "yes"}
    assert asked(d, ups) == ["a"]

    flag.unlink()
    wait_until(lambda: up_states(d)["a"] == "no")
    assert asked(d, ups) == ["b"]
    assert asked(d, ups) == ["b"]

    flag.touch()
    wait_until(lambda: up_states(d)["a"] == "yes")
    assert asked(d, ups) == ["a"]


def test_exec_uptest_exit_status(daemons, tmp_path):
    # preset is the opposite of the expected result, so each state shows a test ran.
    cases = {"exit0": ('"exit 0"', "yes"), "exit1": ('"exit 1"', "no"), "exit7": ('"exit 7"', "no"),
             "killed": ('"kill -KILL $$"', "no"), "missing": ('"/nonexistent/command"', "no")}
    if os.geteuid() == 0:
        cases["as_nobody"] = ('"test $(id -u) = $(id -u nobody)", "nobody"', "yes")
        cases["as_root"] = ('"test $(id -u) = 0", "nobody"', "no")
    d = start(daemons, config(tmp_path, *[
        section(label, f"127.0.0.{60 + i}", port=free_port(), uptest="exec", uptest_cmd=cmd,
                interval=1, preset="off" if want == "yes" else "on")
        for i, (label, (cmd, want)) in enumerate(cases.items())]))
    want = {label: w for label, (_, w) in cases.items()}
    wait_until(lambda: up_states(d) == want)


def test_query_uptest(daemons, tmp_path):
    dead_port = free_port()
    with FakeDNS() as up:
        up.answer("up.uptest.test.", "A", "192.0.2.9")
        up.answer("nx.uptest.test.", "A", rcode="NXDOMAIN")
        up.answer("refused.uptest.test.", "A", rcode="REFUSED")
        up.answer("sf.uptest.test.", "A", rcode="SERVFAIL")
        up.misbehave("silent.uptest.test.", "A", "drop")
        cases = {"answers": ("up", up.port, "yes"), "nxdomain": ("nx", up.port, "yes"),
                 "refused": ("refused", up.port, "yes"), "servfail": ("sf", up.port, "no"),
                 "silent": ("silent", up.port, "no"), "dead": ("up", dead_port, "no")}
        d = start(daemons, config(tmp_path, *[
            section(label, "127.0.0.1", port=port, uptest="query", query_test_name=f"{name}.uptest.test.",
                    timeout=1, interval=1, preset="off" if want == "yes" else "on")
            for label, (name, port, want) in cases.items()]))
        want = {label: w for label, (_, _, w) in cases.items()}
        wait_until(lambda: up_states(d) == want)
        q = next(q for q in up.queries if q.qname == "up.uptest.test.")
        assert (q.qtype, q.rd, q.edns, q.transport) == ("A", True, False, "udp")
        # The silent server was asked twice per test.
        assert len([q for q in up.queries if q.qname == "silent.uptest.test."]) >= 2


def test_root_server_discovery_replaces_the_addresses(daemons, tmp_path):
    with FakeDNS() as up:
        up.answer(".", "NS", "a.root.test.", "b.root.test.")
        up.answer("a.root.test.", "A", "192.0.2.53")
        up.answer("b.root.test.", "A", "192.0.2.54")
        d = start(daemons, config(tmp_path, section("roots", "127.0.0.1", port=up.port, timeout=1,
                                                    root_server="discover")))
        wait_until(lambda: sorted(ip for ip, _ in states(d)["roots"]) == ["192.0.2.53", "192.0.2.54"])


def test_onquery_tests_on_each_query_without_status_thread(daemons, ups, tmp_path):
    flag, count = tmp_path / "flag", tmp_path / "count"
    flag.touch()
    d = start(daemons, exec_and_plain(tmp_path, ups, f"echo x >> {count}; test -e {flag}", "onquery"))
    wait_until(lambda: not status_thread_running(d))
    assert lines_in(count) == 0, "onquery sections are not tested at start"

    assert asked(d, ups) == ["a"]
    assert lines_in(count) == 1
    flag.unlink()
    name = unique_name()
    assert asked(d, ups, name) == ["b"], "the query's own test marked a down"
    assert lines_in(count) == 2 and up_states(d)["a"] == "no"
    # A cached answer is looked at after the test: it runs one too.
    assert asked(d, ups, name) == ["b"] and len(ups["b"].queries) == 1
    assert lines_in(count) == 3
    flag.touch()
    assert asked(d, ups) == ["a"]
    assert lines_in(count) == 4
    assert not status_thread_running(d)


def test_ontimeout_section_is_tested_after_a_time_out(daemons, ups, tmp_path):
    flag, count = tmp_path / "flag", tmp_path / "count"
    d = start(daemons, exec_and_plain(tmp_path, ups, f"echo x >> {count}; test -e {flag}", "ontimeout"))
    assert asked(d, ups) == ["a"]
    time.sleep(2)
    assert lines_in(count) == 0 and up_states(d)["a"] == "yes", "no test without a time-out"
    assert status_thread_running(d), "an ontimeout section keeps the status thread"

    silence(ups["a"], "slow.status.test.")
    assert asked(d, ups, "slow.status.test.") == ["a", "b"]
    wait_until(lambda: lines_in(count) == 1)
    wait_until(lambda: up_states(d)["a"] == "no")
    assert asked(d, ups) == ["b"]

    flag.touch()
    time.sleep(2)
    assert lines_in(count) == 1, "a down ontimeout section waits for a retest request"
    ok(d.ctl("server", "a", "retest"))
    wait_until(lambda: up_states(d)["a"] == "yes")
    assert lines_in(count) == 2
    assert asked(d, ups) == ["a"]


def test_scheme_decides_before_any_test(daemons, tmp_path):
    scheme = tmp_path / "scheme"
    scheme.write_text("home\nwork\n")
    counts = {label: tmp_path / f"count-{label}" for label in ("work", "home")}
    d = start(daemons, config(
        tmp_path,
        section("work", "127.0.0.70", port=free_port(), scheme='"work*"', uptest="exec",
                uptest_cmd=f'"echo x >> {counts["work"]}"', interval=1, preset="on"),
        section("home", "127.0.0.71", port=free_port(), scheme='"h?me"', uptest="exec",
                uptest_cmd=f'"echo x >> {counts["home"]}"', interval=1, preset="off"),
        section("plain", "127.0.0.72", port=free_port(), scheme='"work*"', uptest="none", preset="on")))
    wait_until(lambda: up_states(d) == {"work": "no", "home": "yes", "plain": "no"})
    assert lines_in(counts["work"]) == 0, "a section whose scheme does not match is not tested"

    # The file is read again at each pass; only its first line counts.
    scheme.write_text("work-lan\nhome\n")
    wait_until(lambda: up_states(d) == {"work": "yes", "home": "no", "plain": "no"})
    assert lines_in(counts["work"]) >= 1
    scheme.unlink()
    wait_until(lambda: up_states(d) == {"work": "no", "home": "no", "plain": "no"})


def test_reload_refuses_ping_without_the_ping_socket(daemons, ups, tmp_path):
    d = start(daemons, config(tmp_path, section("a", "127.0.0.1", uptest="none", **fake(ups["a"]))))
    conf = d.config_path.read_text()
    d.config_path.write_text(conf + section("p", "127.0.0.1", uptest="ping").replace("{{", "{").replace("}}", "}"))
    r = d.ctl("config")
    assert r.returncode == 1 and r.stderr.rstrip("\n") == (
        "Cannot reload config file: the ping socket is not initialized and the new config contains "
        "uptest=ping in server section 1.\nTry restarting rilvo instead.")
    assert list(states(d)) == ["a"]


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="ping needs root (raw ICMP socket)")


@needs_root
def test_ping_loopback(daemons, ups, tmp_path):
    d = start(daemons, config(
        tmp_path,
        section("a", "127.0.0.1", uptest="ping", ping_timeout=10, interval=1, preset="off", **fake(ups["a"])),
        section("b", "127.0.0.1", uptest="none", **fake(ups["b"]))))
    wait_until(lambda: up_states(d)["a"] == "yes")
    assert asked(d, ups) == ["a"]


# Two namespaces joined by a veth pair: the daemon's (10.213.0.1) and a peer
# (10.213.0.2) that answers echo requests and drops everything it would
# forward to 10.213.1.0/24.
PEER, DEAD, DEAD2 = "10.213.0.2", "10.213.1.1", "10.213.1.2"
NETNS_PREFIX = "rilvo-st-"


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=20)


def remove_stale_namespaces():
    for line in sh("ip netns list").stdout.splitlines():
        m = re.match(rf"({NETNS_PREFIX}(\d+)-[dp])\b", line)
        if m and not os.path.exists(f"/proc/{m.group(2)}"):
            sh(f"ip netns del {m.group(1)}")


@pytest.fixture
def netns():
    """The daemon's namespace name; both are removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces and ping need root")
    remove_stale_namespaces()
    d, p = f"{NETNS_PREFIX}{os.getpid()}-d", f"{NETNS_PREFIX}{os.getpid()}-p"
    script = f"""set -e
        ip netns add {d}; ip netns add {p}
        ip -n {d} link set lo up; ip -n {p} link set lo up
        ip -n {d} link add rst0 type veth peer name rst1 netns {p}
        ip -n {d} addr add 10.213.0.1/24 dev rst0; ip -n {d} link set rst0 up
        ip -n {p} addr add {PEER}/24 dev rst1; ip -n {p} link set rst1 up
        ip netns exec {p} sysctl -qw net.ipv4.ip_forward=1
        ip -n {p} route add blackhole 10.213.1.0/24
        ip -n {d} route add 10.213.1.0/24 via {PEER}"""
    try:
        r = sh(script)
        if r.returncode != 0:
            pytest.skip(f"cannot create network namespaces with ip(8): {r.stderr.strip()}")
        yield d
    finally:
        sh(f"ip netns del {d}; ip netns del {p}")


def start_in_netns(make, ns, conf, args=()):
    """Starts a daemon inside namespace ns (ip netns exec keeps the pid) and
    waits for its control socket; its DNS port is not reachable from here."""
    d = make(conf, args=args)
    d._err = open(d.stderr_path, "w")
    d._out = open(d.stdout_path, "w")
    d.proc = subprocess.Popen(["ip", "netns", "exec", ns, RILVO_BIN, "-c", str(d.config_path), *d.args],
                              stdout=d._out, stderr=d._err, cwd=d.workdir)
    d.wait_for_stderr("starting.")
    wait_until(lambda: d.ctl("status").returncode == 0)
    return d


def test_ping_in_namespace(daemons, netns, tmp_path):
    cases = {"alive": (PEER, {}, "yes"), "dead": (DEAD, {}, "no"),
             "via_ping_ip": (DEAD2, {"ping_ip": PEER}, "yes")}
    d = start_in_netns(daemons, netns, config(tmp_path, *[
        section(label, ip, uptest="ping", ping_timeout=10, interval=1,
                preset="off" if want == "yes" else "on", **opts)
        for label, (ip, opts, want) in cases.items()]))
    want = {label: w for label, (_, _, w) in cases.items()}
    wait_until(lambda: up_states(d) == want)


def test_reload_and_address_change_interrupt_a_dead_ping(daemons, netns, tmp_path):
    d = start_in_netns(daemons, netns, config(
        tmp_path,
        section("dead", DEAD, uptest="ping", ping_timeout=300, interval=1),
        section("alive", PEER, uptest="none")), args=["-g"])
    pinging = f"performing uptest (type=ping) for {DEAD}\n"
    wait_until(lambda: d.stdout().count(pinging) == 1)

    t0 = time.monotonic()
    ok(d.ctl("config"))
    assert time.monotonic() - t0 < 5, "the reload waited for the ping"
    # The new list has not been tested yet: the status thread pings again.
    wait_until(lambda: d.stdout().count(pinging) == 2)

    t0 = time.monotonic()
    ok(d.ctl("server", "dead", "up", DEAD2))
    assert time.monotonic() - t0 < 5, "the address change waited for the ping"
    assert states(d)["dead"] == [(DEAD2, "yes")]
    out = d.stdout()
    assert out.count("Sending server status thread an interrupt signal.\n") >= 2
    assert "server status thread interrupted.\n" in out or \
        "poll/select interrupted in server status thread.\n" in out
    assert f"result of uptest for {DEAD}: OK" not in out


def test_concurrent_queries_during_status_changes(daemons, ups, tmp_path):
    flag = tmp_path / "flag"
    flag.touch()
    onquery = section("c", "127.0.0.1", uptest="exec", uptest_cmd='"exit 0"', interval="onquery", **fake(ups["b"]))
    d = start(daemons, exec_and_plain(tmp_path, ups, f"test -e {flag}", 1, onquery))

    stop = threading.Event()

    def client(k):
        """Queries fresh names until stopped (at most 400); returns the results."""
        out = []
        while not stop.is_set() and len(out) < 400:
            r = d.query(f"c{k}.{unique_name()}", "A", timeout=10)
            out.append((r.rcode(), r.answer[0][0].address if r.answer else None))
        return out

    controls = [lambda: flag.unlink(missing_ok=True), lambda: ok(d.ctl("server", "a", "down")),
                lambda: ok(d.ctl("config")), lambda: flag.touch(), lambda: ok(d.ctl("server", "all", "retest")),
                lambda: ok(d.ctl("server", "a", "up")), lambda: ok(d.ctl("status")),
                lambda: ok(d.ctl("server", "c", "up", "127.0.0.1,127.0.0.1"))]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        clients = [pool.submit(client, k) for k in range(6)]
        try:
            for control in controls * 3:
                control()
                time.sleep(0.05)
        finally:
            stop.set()
        results = [r for c in clients for r in c.result()]
    assert len(results) >= 50
    assert all(rc == dns.rcode.NOERROR and addr in ("192.0.2.1", "192.0.2.2") for rc, addr in results), \
        [r for r in results if r[0] != dns.rcode.NOERROR][:5]
