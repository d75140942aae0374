"""Runs the real rilvo binary for system tests: writes a configuration into a
temporary directory, starts the daemon on a free loopback port, waits until
it is ready and stops it, keeping its standard error for assertions."""

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import dns.message
import dns.query

RILVO_BIN = os.environ.get(
    "RILVO_BIN", str(Path(__file__).resolve().parents[2] / "build" / "test" / "rilvo"))


RILVO_CTL = os.environ.get("RILVO_CTL", str(Path(RILVO_BIN).with_name("rilvo-ctl")))
# The signals the daemon waits for once started; until it blocks them they
# kill it.
AWAITED_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGABRT, signal.SIGFPE, signal.SIGTERM)


def global_section(*options):
    """A test daemon's global section as a configuration template: the
    listening address, port and cache directory that Rilvo fills in, no
    user switch, then the given option lines. Braces are doubled for
    str.format."""
    lines = ["server_ip = {host};", "server_port = {port};", 'cache_dir = "{cache_dir}";', 'run_as = "";',
             *options]
    return "global {{\n" + "".join(f"    {line}\n" for line in lines) + "}}\n"


def fake_server_section(timeout):
    """A server section forwarding to a fake upstream, whose address the
    test puts in for {up_host} and {up_port}."""
    return ("server {{\n    label = \"fake\";\n    ip = {up_host};\n    port = {up_port};\n"
            f"    timeout = {timeout};\n    uptest = none;\n    proxy_only = on;\n}}}}\n")


def free_port(host="127.0.0.1"):
    """A port free for both UDP and TCP on host."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind((host, 0))
            port = u.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                try:
                    t.bind((host, port))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port")


def run_rilvo(args, timeout=10, **kw):
    """Runs rilvo to its end; returns the CompletedProcess (text output)."""
    return subprocess.run([RILVO_BIN, *args], capture_output=True, text=True,
                          timeout=timeout, **kw)


class Rilvo:
    """One daemon process started in the foreground."""

    def __init__(self, workdir, config, args=(), port=None, host="127.0.0.1", wrapper=()):
        """wrapper: the command line that runs the binary (such as
        ip netns exec NAME), none by default."""
        self.workdir = Path(workdir)
        self.wrapper = list(wrapper)
        self.host = host
        self.port = port or free_port(host)
        self.cache_dir = self.workdir / "cache"
        self.cache_dir.mkdir(parents=True, exist_ok=True)
        self.config_path = self.workdir / "rilvo.conf"
        self.config_path.write_text(config.format(port=self.port, cache_dir=self.cache_dir,
                                                  host=host, workdir=self.workdir))
        self.stderr_path = self.workdir / "stderr.txt"
        self.stdout_path = self.workdir / "stdout.txt"
        self.args = list(args)
        self.proc = None

    def start(self, ready="starting.", timeout=10):
        """Starts the daemon and waits for the text ready on its standard error
        (None: do not wait); probe_dns() then tells when queries are served."""
        self._err = open(self.stderr_path, "w")
        self._out = open(self.stdout_path, "w")
        self.proc = subprocess.Popen([*self.wrapper, RILVO_BIN, "-c", str(self.config_path), *self.args],
                                     stdout=self._out, stderr=self._err, cwd=self.workdir)
        if ready:
            self.wait_for_stderr(ready, timeout)
        return self

    def wait_for_stderr(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr():
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"rilvo ended ({self.proc.returncode}): {self.stderr()}")
            time.sleep(0.02)
        raise AssertionError(f"no {text!r} on stderr within {timeout}s: {self.stderr()}")

    def wait_for_stdout(self, text, timeout=5):
        """Waits up to timeout seconds for text on standard output; True when
        it came."""
        deadline = time.monotonic() + timeout
        while text not in self.stdout():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def wait_signal_blocked(self, sig, timeout=10):
        """Waits until the daemon blocks sig, so that it reaches the
        signal-wait loop instead of its default action (the daemon blocks its
        awaited signals only after the start-up message). Any thread showing
        it blocked will do: threads inherit the mask, and the main thread
        shows it unblocked while it waits in sigwait. Returns early when the
        process ends."""
        bit = 1 << (int(sig) - 1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                for status in Path(f"/proc/{self.proc.pid}/task").glob("*/status"):
                    for line in status.read_text().splitlines():
                        if line.startswith("SigBlk:") and int(line.split()[1], 16) & bit:
                            return
            except OSError:
                pass
            time.sleep(0.01)

    def probe_dns(self, timeout=10, qname="localhost.", rdtype="A"):
        """Waits until the daemon answers a UDP query; returns the reply."""
        deadline = time.monotonic() + timeout
        q = dns.message.make_query(qname, rdtype)
        while time.monotonic() < deadline:
            try:
                return dns.query.udp(q, self.host, port=self.port, timeout=0.3)
            except (dns.exception.Timeout, OSError):
                if self.proc.poll() is not None:
                    raise AssertionError(f"rilvo ended: {self.stderr()}")
        raise AssertionError("rilvo does not answer queries")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def send(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Signals the daemon and returns its exit status."""
        if self.proc is None:
            return None
        if sig in AWAITED_SIGNALS:
            self.wait_signal_blocked(sig)
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise
        self._err.close()
        self._out.close()
        return self.proc.returncode

    def ctl(self, *args, timeout=20):
        """Runs rilvo-ctl against this daemon's control socket."""
        return subprocess.run([RILVO_CTL, "-c", str(self.cache_dir), *map(str, args)],
                              capture_output=True, text=True, timeout=timeout)

    def ctl_raw(self, data, timeout=10, close_write=True):
        """Sends raw bytes to the control socket; returns the whole reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(str(self.cache_dir / "rilvo.status"))
            s.sendall(data)
            if close_write:
                s.shutdown(socket.SHUT_WR)
            out = b""
            while chunk := s.recv(65536):
                out += chunk
            return out

    def query(self, qname, rdtype="A", tcp=False, timeout=3, source=None, **kw):
        """One query; source: the client address to send from (a loopback
        alias such as 127.0.0.2)."""
        q = dns.message.make_query(qname, rdtype, **kw)
        if tcp:
            return dns.query.tcp(q, self.host, port=self.port, timeout=timeout, source=source)
        return dns.query.udp(q, self.host, port=self.port, timeout=timeout, source=source)
