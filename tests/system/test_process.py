"""Process life: the awaited signals, SIGPIPE, daemon mode and the pid file."""

import os
import re
import signal
import socket
import time
from collections import Counter

import dns.message
import pytest

from conftest import MINIMAL_CONFIG
from harness import RILVO_BIN, run_rilvo


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT, signal.SIGABRT, signal.SIGFPE,
                                 signal.SIGTERM])
def test_each_awaited_signal_ends_with_status_0(rilvo_factory, sig):
    d = rilvo_factory().start()
    assert d.stop(sig) == 0
    assert f"Caught signal {int(sig)}. Exiting." in d.stderr()


def test_sigpipe_is_ignored(rilvo_factory):
    d = rilvo_factory().start()
    d.send(signal.SIGPIPE)
    time.sleep(0.3)
    assert d.proc.poll() is None
    assert d.stop() == 0


def test_start_line_has_console_prefix(rilvo_factory):
    d = rilvo_factory().start()
    d.stop()
    line = next(l for l in d.stderr().splitlines() if "starting." in l)
    # "* 12/22 02:10:00| rilvo: info: rilvo-1.2.9a-qel starting."
    assert line[0:2] == "* " and line[7] == " " and line[16:18] == "| "
    assert line[18:] == "rilvo: info: rilvo-1.2.9a-qel starting."


def test_debug_messages_on_stdout(rilvo_factory):
    d = rilvo_factory(args=["-g"]).start()
    d.wait_for_stderr("starting.")
    d.wait_for_stdout("Debug messages activated")
    d.stop()
    out = d.stdout()
    assert "- " in out and "| Debug messages activated\n" in out
    assert "| Using IPv4.\n" in out


DEBUG_LINE = re.compile(r"^\S+ (\d\d/\d\d \d\d:\d\d:\d\d)\| ")


def test_debug_output_is_capped_per_second(rilvo_factory):
    # A burst of local queries makes some eight debug messages each; at most
    # 1000 a second are written, and a later message reports the rest.
    config = MINIMAL_CONFIG + "rr {{ name = local.test.; a = 192.0.2.1; }}\n"
    d = rilvo_factory(config=config, args=["-g"]).start()
    d.probe_dns(qname="local.test.")
    wire = dns.message.make_query("local.test.", "A").to_wire()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setblocking(False)
        deadline = time.monotonic() + 10
        for _ in range(3000):
            if time.monotonic() > deadline:
                break
            try:
                s.sendto(wire, (d.host, d.port))
                while s.recv(512):
                    pass
            except (BlockingIOError, InterruptedError):
                time.sleep(0.0005)
    time.sleep(1.1)
    d.query("local.test.")
    d.wait_for_stdout("debug messages dropped")
    d.stop()
    out = d.stdout()
    dropped = re.findall(r"\| (\d+) debug messages dropped \(more than 1000 per second\)\.\n", out)
    assert dropped and int(dropped[0]) > 0
    per_second = Counter(m.group(1) for line in out.splitlines() if (m := DEBUG_LINE.match(line)))
    assert max(per_second.values()) <= 1001  # the messages and one report


def wait_for_file(path, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().endswith("\n"):
            return path.read_text()
        time.sleep(0.02)
    raise AssertionError(f"{path} not written")


def stop_pid(pid, timeout=10):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    raise AssertionError("daemon did not end on SIGTERM")


@pytest.mark.parametrize("existing", ["none", "file", "symlink"])
def test_daemon_writes_pid_file(rilvo_factory, tmp_path, existing):
    d = rilvo_factory()
    pid_file = tmp_path / "rilvo.pid"
    target = tmp_path / "target"
    target.write_text("keep\n")
    if existing == "file":
        pid_file.write_text("12345\n")
    elif existing == "symlink":
        pid_file.symlink_to(target)
    r = run_rilvo(["-c", str(d.config_path), "-d", "-p", str(pid_file)])
    assert r.returncode == 0
    pid = int(wait_for_file(pid_file))
    try:
        assert not pid_file.is_symlink()
        assert target.read_text() == "keep\n"
        assert (pid_file.stat().st_mode & 0o777) == 0o600
        os.kill(pid, 0)
    finally:
        stop_pid(pid)
    assert pid_file.exists(), "the pid file stays after the daemon ends"


def test_pid_file_needs_daemon_mode(rilvo_factory, tmp_path):
    pid_file = tmp_path / "rilvo.pid"
    d = rilvo_factory(args=["-p", str(pid_file)]).start()
    assert d.stop() == 0
    assert not pid_file.exists()


def test_pid_file_in_missing_directory_fails(rilvo_factory, tmp_path):
    d = rilvo_factory()
    r = run_rilvo(["-c", str(d.config_path), "-d", "-p", str(tmp_path / "no" / "pid")])
    assert r.returncode == 1


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "other-stream"])
def test_journal_lines_carry_their_priority_instead_of_the_time(rilvo_factory, monkeypatch, journal):
    d = rilvo_factory()
    d.stderr_path.write_text("")
    st = os.stat(d.stderr_path)
    # JOURNAL_STREAM names the journal's stream; stderr is it only when the numbers match.
    monkeypatch.setenv("JOURNAL_STREAM", f"{st.st_dev}:{st.st_ino + (0 if journal else 1)}")
    d.start()
    assert d.stop() == 0
    lines = d.stderr().splitlines()
    start = next(l for l in lines if "starting." in l)
    stop = next(l for l in lines if "Caught signal" in l)
    no_file = next(l for l in lines if "Could not open disk cache file" in l)
    if journal:
        assert start == "<6>rilvo: info: rilvo-1.2.9a-qel starting."
        # A normal stop and a first start without a cache file are no warnings.
        assert stop == "<5>rilvo: info: Caught signal 15. Exiting."
        assert no_file.startswith("<6>rilvo: info: Could not open disk cache file ")
    else:
        assert all(l.startswith("* ") for l in (start, stop, no_file))
        assert stop.endswith("rilvo: info: Caught signal 15. Exiting.")
