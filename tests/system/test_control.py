"""The control socket through rilvo-ctl, and raw requests that rilvo-ctl can
never send."""

import os
import socket
import stat
import struct
import time

import dns.flags
import dns.rcode
import pytest

from harness import RILVO_CTL, global_section
import subprocess

CONFIG = global_section("status_ctl = on;", "query_method = udp_only;", "randomize_recs = off;",
                        "{extra}") + """\
server {{ label = "a"; ip = 127.0.0.250; timeout = 1; uptest = none; }}
server {{ label = "b"; ip = 127.0.0.251, 127.0.0.252; timeout = 1; uptest = none; preset = off; }}
rr {{ name = probe.test.; a = 10.9.9.9; }}
"""


def start(rilvo_factory, extra=""):
    d = rilvo_factory(CONFIG.replace("{extra}", extra)).start()
    d.probe_dns(qname="probe.test.")
    return d


@pytest.fixture
def daemon(rilvo_factory):
    return start(rilvo_factory)


def ok(r):
    assert r.returncode == 0, r.stderr
    return r.stdout


def err(r):
    assert r.returncode == 1, (r.stdout, r.stderr)
    return r.stderr.rstrip("\n")


def server_states(d):
    """(ip, available) pairs of the configuration report, in order."""
    lines = ok(d.ctl("status")).splitlines()
    out = []
    for i, line in enumerate(lines):
        if line.startswith("\tip: "):
            out.append((line[5:], lines[i + 1].split(": ")[1]))
    return out


def test_status_report_sections(daemon):
    out = ok(daemon.ctl("status"))
    assert out.startswith(f"rilvo-1.2.9a-qel running on {os.uname().nodename}.\n")
    for head in ["\nCache status:\n", "\nThread status:\n", "\nConfiguration:\n==============\n",
                 "Server 0:\n------\n\tlabel: a\n", "Server 1:\n------\n\tlabel: b\n"]:
        assert head in out
    assert out.index("Cache status") < out.index("Thread status") < out.index("Configuration:")


def test_server_marking(daemon):
    assert server_states(daemon) == [("127.0.0.250", "yes"), ("127.0.0.251", "no"), ("127.0.0.252", "no")]
    ok(daemon.ctl("server", "all", "down"))
    assert all(up == "no" for _, up in server_states(daemon))
    ok(daemon.ctl("server", "b", "up"))
    assert server_states(daemon) == [("127.0.0.250", "no"), ("127.0.0.251", "yes"), ("127.0.0.252", "yes")]
    ok(daemon.ctl("server", "0", "up"))
    assert server_states(daemon)[0] == ("127.0.0.250", "yes")


@pytest.mark.parametrize("args,message", [
    (["all", "up", "127.0.0.9"], "Can't use label \"all\" to change server addresses."),
    (["5", "up"], "Server index out of range."),
    (["-1", "up"], "Server index out of range."),
    (["nolabel", "down"], "Bad server label."),
    (["nolabel", "down", "127.0.0.9"], "Bad server label."),
    (["b", "up", "127.0.0.9,300.1.1.1"], "Bad server ip"),
])
def test_server_errors(daemon, args, message):
    assert err(daemon.ctl("server", *args)) == message


def test_server_addresses_replaced(daemon):
    ok(daemon.ctl("server", "b", "up", "127.0.0.9, 127.0.0.10"))
    assert server_states(daemon)[1:] == [("127.0.0.9", "yes"), ("127.0.0.10", "yes")]


def test_add_records_and_answers(daemon):
    ok(daemon.ctl("add", "a", "host.ctl.test.", "192.0.2.7", "192.0.2.8", "300"))
    ok(daemon.ctl("add", "aaaa", "host.ctl.test.", "2001:db8::7"))
    ok(daemon.ctl("add", "mx", "ctl.test.", "10", "mail.ctl.test."))
    ok(daemon.ctl("add", "cname", "alias.ctl.test.", "host.ctl.test."))
    ok(daemon.ctl("add", "ptr", "7.2.0.192.in-addr.arpa.", "host.ctl.test."))
    ok(daemon.ctl("add", "ns", "ctl.test.", "ns.ctl.test."))
    r = daemon.query("host.ctl.test.", "A")
    assert sorted(rr.address for rr in r.answer[0]) == ["192.0.2.7", "192.0.2.8"]
    assert r.answer[0].ttl <= 300 and r.flags & dns.flags.AA
    assert daemon.query("host.ctl.test.", "AAAA").answer[0][0].address == "2001:db8::7"
    mx = daemon.query("ctl.test.", "MX").answer[0][0]
    assert (mx.preference, str(mx.exchange)) == (10, "mail.ctl.test.")
    r = daemon.query("alias.ctl.test.", "A")
    assert str(r.answer[0][0].target) == "host.ctl.test."
    assert str(daemon.query("7.2.0.192.in-addr.arpa.", "PTR").answer[0][0].target) == "host.ctl.test."


def test_add_wildcard_needs_parent(daemon):
    assert err(daemon.ctl("add", "a", "*.wild.test.", "192.0.2.1")).startswith(
        "Before defining records for a name with a wildcard you must first define some records for "
        "the name with '*.' removed.")
    ok(daemon.ctl("add", "a", "wild.test.", "192.0.2.2"))
    ok(daemon.ctl("add", "a", "*.wild.test.", "192.0.2.1"))
    assert daemon.query("anything.wild.test.", "A").answer[0][0].address == "192.0.2.1"


def test_record_delete_and_neg(daemon):
    ok(daemon.ctl("add", "a", "gone.ctl.test.", "192.0.2.9"))
    ok(daemon.ctl("record", "gone.ctl.test.", "delete"))
    assert "Could not find gone.ctl.test. in the cache." in ok(daemon.ctl("dump", "gone.ctl.test."))
    ok(daemon.ctl("neg", "nx.ctl.test."))
    assert daemon.query("nx.ctl.test.", "A").rcode() == dns.rcode.NXDOMAIN
    ok(daemon.ctl("add", "a", "nodata.ctl.test.", "192.0.2.10"))
    ok(daemon.ctl("neg", "nodata.ctl.test.", "mx", "600"))
    r = daemon.query("nodata.ctl.test.", "MX")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer


def test_source_hosts_file(daemon, tmp_path):
    hosts = tmp_path / "hosts"
    hosts.write_text("192.0.2.77 h1.src.test alias1.src.test\n")
    ok(daemon.ctl("source", hosts, "src.test.", "aliases"))
    assert daemon.query("alias1.src.test.", "A").answer[0][0].address == "192.0.2.77"
    assert err(daemon.ctl("source", tmp_path / "none", "src.test.")) != ""


def test_include_and_eval(daemon, tmp_path):
    inc = tmp_path / "inc.conf"
    inc.write_text("rr { name = inc.test.; a = 192.0.2.30; }\n")
    ok(daemon.ctl("include", inc))
    assert daemon.query("inc.test.", "A").answer[0][0].address == "192.0.2.30"
    ok(daemon.ctl("eval", "rr { name = eval.test.; a = 192.0.2.31; }"))
    assert daemon.query("eval.test.", "A").answer[0][0].address == "192.0.2.31"
    assert err(daemon.ctl("eval", "global { perm_cache = 10; }")) == \
        "Error in config string: global section not allowed in eval string"


def test_empty_cache_filter_order(daemon):
    for name in ["example.org.", "www.example.org.", "other.test."]:
        ok(daemon.ctl("add", "a", name, "192.0.2.40", "noauth"))
    ok(daemon.ctl("empty-cache", "-example.org", "example.org"))
    dump = ok(daemon.ctl("dump"))
    assert "www.example.org." in dump and "other.test." in dump
    ok(daemon.ctl("empty-cache", "example.org", "-example.org"))
    dump = ok(daemon.ctl("dump"))
    assert "example.org." not in dump and "other.test." in dump
    ok(daemon.ctl("empty-cache"))
    assert ok(daemon.ctl("dump")) == "Could not find any entries in the cache.\n"


def test_dump_selection(daemon):
    ok(daemon.ctl("add", "a", "d.dump.test.", "192.0.2.50"))
    ok(daemon.ctl("add", "a", "dump.test.", "192.0.2.51"))
    ok(daemon.ctl("add", "a", "xdump.test.", "192.0.2.52"))
    below = ok(daemon.ctl("dump", ".dump.test."))
    assert "d.dump.test.\n" in below and "\ndump.test.\n" in "\n" + below and "xdump" not in below
    assert ok(daemon.ctl("dump", ".none.test.")) == \
        "Could not find any entries matching .none.test. in the cache.\n"
    exact = ok(daemon.ctl("dump", "dump.test."))
    assert exact.startswith("dump.test.\n") and "d.dump.test." not in exact


def test_reload_changes_addresses_and_refuses_port(daemon):
    conf = daemon.config_path.read_text()
    daemon.config_path.write_text(conf.replace("127.0.0.251, 127.0.0.252", "127.0.0.253"))
    ok(daemon.ctl("config"))
    assert server_states(daemon)[1] == ("127.0.0.253", "no")
    daemon.config_path.write_text(conf.replace(f"server_port = {daemon.port};", "server_port = 1;"))
    assert err(daemon.ctl("config")) == ("Cannot reload config file: the specified server_port has "
                                         "changed.\nTry restarting rilvo instead.")
    assert server_states(daemon)[1] == ("127.0.0.253", "no")


SWAPPED_SECTIONS = """\
server {{ label = "work"; ip = 127.0.0.250; timeout = 1; uptest = exec; uptest_cmd = "touch {marker}";
          interval = 1; include = .inc.test.; exclude = exc.test.; reject = 192.0.2.0/24; }}
server {{ label = "home"; ip = 127.0.0.251; timeout = 1; uptest = query; query_test_name = "q.test.";
          interval = 3600; preset = off; }}
"""


def test_reload_swaps_sections_with_owned_strings(daemon, tmp_path):
    """Sections with labels, commands, names and lists replace each other both
    ways; the new ones are read (report, labels, uptests), the old are gone."""
    first = daemon.config_path.read_text()
    marker = tmp_path / "uptest-ran"
    head = first[:first.index("server {")]
    tail = first[first.index("rr {"):]
    daemon.config_path.write_text(head + SWAPPED_SECTIONS.format(marker=marker) + tail)
    ok(daemon.ctl("config"))
    out = ok(daemon.ctl("status"))
    for text in ["Server 0:\n------\n\tlabel: work\n", f"\tuptest command: touch {marker}\n",
                 "\t\tinclude: .inc.test.\n\t\texclude: exc.test.\n", "\t\t192.0.2.0/255.255.255.0\n",
                 "Server 1:\n------\n\tlabel: home\n", "\tname used in query uptest: q.test.\n"]:
        assert text in out
    assert "label: a\n" not in out and "label: b\n" not in out
    deadline = time.monotonic() + 10
    while not marker.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert marker.exists(), "the new section's uptest command ran"
    assert err(daemon.ctl("server", "a", "up")) == "Bad server label."
    ok(daemon.ctl("server", "home", "retest"))
    daemon.config_path.write_text(first)
    ok(daemon.ctl("config"))
    out = ok(daemon.ctl("status"))
    assert "\tlabel: a\n" in out and "uptest command" not in out and "Policies: (none)" in out
    assert err(daemon.ctl("server", "work", "up")) == "Bad server label."


def test_reload_without_servers_fails(daemon, tmp_path):
    f = tmp_path / "noservers.conf"
    f.write_text("global { }\n")
    assert err(daemon.ctl("config", f)).startswith("Error: no server sections defined in config file")


def code(n):
    return bytes([0x68, n])


def string(b):
    return struct.pack(">H", len(b)) + b


@pytest.mark.parametrize("request_bytes,message", [
    (b"\x67\x01", "Command code contains incompatible version number."),
    (b"\x68", "Command code missing or too short."),
    (code(0x0D), "Unknown command."),
    (code(0), "Unknown command."),
    (code(5) + struct.pack(">H", 1), "Malformed or incomplete command."),
    (code(5) + struct.pack(">H", 1) + string(b"a.test.") + struct.pack(">IHH", 60, 2, 0),
     "Bad arg."),
    (code(5) + struct.pack(">H", 250) + string(b"a.test.") + struct.pack(">IH", 60, 2), "Bad arg."),
    (code(5) + struct.pack(">H", 1) + string(b"a.test.") + struct.pack(">IH", 60, 1) +
     struct.pack(">H", 1) + b"\x01\x02\x03\x04", "Bad cache flags."),
    (code(6) + string(b"n.test.") + struct.pack(">HI", 252, 60), "Bad record type."),
    (code(3) + struct.pack(">H", 1) + string(b"x" * 300), "Malformed or incomplete command."),
    (code(3) + struct.pack(">H", 9) + string(b"a.test."), "Bad command."),
    (code(3) + struct.pack(">H", 1) + string(b"a..test."), "Empty name element in domain name"),
    (code(2) + struct.pack(">H", 0xFFFF), "Error reading server label."),
    (code(2) + string(b"a"), "Missing up|down|retest."),
    (code(2) + string(b"a") + struct.pack(">H", 7) + struct.pack(">H", 0xFFFF), "Bad command."),
    (code(4) + struct.pack(">H", 0xFFFF), "Bad filename name."),
    (code(8) + struct.pack(">H", 0xFFFF), "Bad filename name."),
    (code(9), "Bad input string."),
    (code(10), "Bad arguments."),
    (code(11) + string(b"y" * 256), "Bad domain name."),
])
def test_raw_requests(daemon, request_bytes, message):
    assert daemon.ctl_raw(request_bytes) == b"\x00\x01" + message.encode()


def test_raw_neg_whole_domain_and_absent_dump(daemon):
    assert daemon.ctl_raw(code(6) + string(b"raw.test.") + struct.pack(">HI", 255, 60)) == b"\x00\x00"
    assert daemon.query("raw.test.", "A").rcode() == dns.rcode.NXDOMAIN
    assert daemon.ctl_raw(code(11) + struct.pack(">H", 0xFFFF)).startswith(b"\x00\x00")


def test_silent_client_does_not_hold_the_socket(daemon):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as silent:
        silent.connect(str(daemon.cache_dir / "rilvo.status"))
        t0 = time.monotonic()
        out = ok(daemon.ctl("status"))
        assert out.startswith("rilvo-") and time.monotonic() - t0 < 10


def test_ctl_argument_errors_send_nothing(tmp_path):
    # No daemon runs: argument errors must be found before connecting.
    for args in [["server", "a"], ["record", "x.", "drop"], ["add", "txt", "x.", "y"],
                 ["neg"], ["bogus"], ["dump", "a.", "b."], ["add", "a", "x.", "not-an-ip"]]:
        r = subprocess.run([RILVO_CTL, "-c", str(tmp_path), *args], capture_output=True, text=True)
        assert r.returncode == 2 and r.stderr.startswith("rilvo-ctl: "), (args, r.stderr)
    r = subprocess.run([RILVO_CTL, "-c", str(tmp_path), "status"], capture_output=True, text=True)
    assert r.returncode == 1 and f"cannot connect to {tmp_path}/rilvo.status" in r.stderr
    assert "-c DIR" in r.stderr and "-f FILE" in r.stderr, "says how to name another socket"
    r = subprocess.run([RILVO_CTL, "help"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("Usage: rilvo-ctl")


@pytest.mark.parametrize("perms,mode", [("", 0o600), ("ctl_perms = 0660;", 0o660)])
def test_socket_permissions_and_removal(rilvo_factory, perms, mode):
    d = start(rilvo_factory, perms)
    path = d.cache_dir / "rilvo.status"
    assert stat.S_ISSOCK(path.stat().st_mode) and stat.S_IMODE(path.stat().st_mode) == mode
    assert d.stop() == 0
    assert not path.exists()


def test_ctl_finds_the_socket_from_the_daemon_configuration(daemon, tmp_path):
    r = subprocess.run([RILVO_CTL, "-f", str(daemon.config_path), "status"], capture_output=True, text=True)
    assert ok(r).startswith("rilvo-")
    bad = tmp_path / "bad.conf"
    bad.write_text("global { perm_cache = foo; }\n")
    r = subprocess.run([RILVO_CTL, "-f", str(bad), "status"], capture_output=True, text=True)
    assert r.returncode == 1 and "Error in config file (line 1)" in r.stderr


def test_ctl_version():
    r = subprocess.run([RILVO_CTL, "--version"], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, "rilvo-ctl version 1.2.9a-qel\n")
