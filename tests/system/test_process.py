"""Process life: the awaited signals, SIGPIPE, daemon mode and the pid file."""

import os
import signal
import time

import pytest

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
    deadline = time.monotonic() + 5
    while "Debug messages activated" not in d.stdout() and time.monotonic() < deadline:
        time.sleep(0.02)
    d.stop()
    out = d.stdout()
    assert "- " in out and "| Debug messages activated\n" in out
    assert "| Using IPv4.\n" in out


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
