"""dig and kdig against rilvo over UDP and TCP, with and without EDNS: every
reply parses without a warning, and a truncated UDP reply makes them ask
again over TCP."""

import re
import shutil
import subprocess

import pytest

from fakedns import FakeDNS
from test_answer import start

TOOLS = [t for t in ("dig", "kdig") if shutil.which(t)]

# Messages of the tools about replies they could not fully parse.
PARSE_TROUBLE = re.compile(r"malformed|warning|(?<!no)error|failed|\bbad\b|trailing|unexpected", re.I)
# The tools' notices of a truncated UDP reply, expected when TC is set.
RETRY_NOTICE = re.compile(r"^;; (Truncated, retrying in TCP mode\.|WARNING: truncated reply from .*, "
                          r"retrying over TCP)$")


@pytest.fixture
def served(rilvo_factory):
    with FakeDNS() as up:
        up.answer("www.example.com.", "A", "192.0.2.1", ttl=3600,
                  authority=["example.com. 3600 NS ns1.example.com."],
                  additional=["ns1.example.com. 3600 A 192.0.2.53"])
        up.answer("mail.example.com.", "MX", "10 mx.example.com.", ttl=3600,
                  authority=["example.com. 3600 NS ns1.example.com."],
                  additional=["mx.example.com. 3600 A 192.0.2.25"])
        up.answer("many.example.com.", "A", *[f"192.0.2.{i}" for i in range(1, 81)], ttl=3600)
        up.answer("gone.example.com.", "A", rcode="NXDOMAIN", aa=True,
                  authority=["example.com. 600 SOA ns1.example.com. host.example.com. "
                             "1 3600 600 86400 300"])
        yield start(rilvo_factory, up)


def run_tool(tool, d, name, rdtype, *opts):
    tries = "+tries=1" if tool == "dig" else "+retry=0"
    args = [tool, f"@{d.host}", "-p", str(d.port), name, rdtype, "+time=3", tries, *opts]
    r = subprocess.run(args, capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout, r.stderr


def trouble(stdout, stderr):
    lines = [ln for ln in (stdout + stderr).splitlines()
             if not RETRY_NOTICE.match(ln) and not ln.startswith(("; <<>>", ";; global options"))
             and "->>HEADER<<-" not in ln]
    # Record data and owner names could contain the words; only comment lines are the tools' own.
    return [ln for ln in lines if ln.startswith(";") and PARSE_TROUBLE.search(ln)]


def status(stdout):
    m = re.search(r"status: (\w+)", stdout)
    return m.group(1) if m else None


def answer_count(stdout):
    return int(re.search(r"ANSWER: (\d+)", stdout).group(1))


@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("edns", [True, False])
def test_replies_parse_cleanly(served, tool, transport, edns):
    opts = ["+tcp"] if transport == "tcp" else []
    opts.append("+edns=0" if edns else "+noedns")
    for name, rdtype, expect in [("www.example.com.", "A", "NOERROR"),
                                 ("mail.example.com.", "MX", "NOERROR"),
                                 ("gone.example.com.", "A", "NXDOMAIN"),
                                 ("refused.example.com.", "A", "SERVFAIL"),  # the upstream refused
                                 ("probe.local.test.", "A", "NOERROR")]:
        out, err = run_tool(tool, served, name, rdtype, *opts)
        assert status(out) == expect, out
        assert trouble(out, err) == [], out + err
        assert bool(re.search(r"(OPT|EDNS) PSEUDOSECTION", out)) == edns, out
    out, _ = run_tool(tool, served, "mail.example.com.", "MX", *opts)
    assert "mx.example.com." in out and "192.0.2.25" in out


@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("edns", [True, False])
def test_truncated_udp_reply_is_retried_over_tcp(served, tool, edns):
    opts = ["+edns=0", "+bufsize=1024"] if edns else ["+noedns"]
    out, err = run_tool(tool, served, "many.example.com.", "A", *opts)
    assert any(RETRY_NOTICE.match(ln) for ln in (out + err).splitlines()), out + err
    assert trouble(out, err) == [], out + err
    assert status(out) == "NOERROR" and answer_count(out) == 80


@pytest.mark.parametrize("tool", TOOLS)
def test_truncated_udp_reply_parses_by_itself(served, tool):
    out, err = run_tool(tool, served, "many.example.com.", "A", "+noedns", "+ignore")
    assert trouble(out, err) == [], out + err
    assert re.search(r"[Ff]lags: qr tc", out), out
    assert 0 < answer_count(out) < 80
