"""Root-server resolution against a real authoritative hierarchy.

The hierarchy of authority.py (NSD on 127.53.0.0/24, port 53) is started once
for the module. The resolver is driven through the ResolveHierarchy tests of
the unit-test binary, which call resolve_name with a root-server section for
127.53.0.1; their results are compared with what dig gets from the
authoritative servers directly.
"""

import os
import subprocess
from pathlib import Path

import pytest

import authority
from harness import RILVO_BIN

UNIT_TESTS = os.environ.get("RILVO_UNIT_TESTS", str(Path(RILVO_BIN).parent / "unit_tests"))

RCODE_TEXT = {"NOERROR": "no error", "NXDOMAIN": "non-existent domain", "SERVFAIL": "server failed"}

QUERIES = [
    ("host.example.tst.", "A"),
    ("host.example.tst.", "TXT"),
    ("host.example.tst.", "MX"),
    ("mail.example.tst.", "MX"),
    ("alias.example.tst.", "A"),
    ("www.other.tst.", "A"),
    ("www.lame.tst.", "A"),
    ("nope.example.tst.", "A"),
    ("example.tst.", "NS"),
    ("ns-other.example.tst.", "A"),
]


def can_serve_port_53():
    return authority.nsd_available() and os.geteuid() == 0


pytestmark = pytest.mark.skipif(not can_serve_port_53(),
                                reason="needs nsd and root to serve port 53 on loopback")


@pytest.fixture(scope="module")
def hierarchy(tmp_path_factory):
    h = authority.AuthorityHierarchy(tmp_path_factory.mktemp("authority")).start()
    yield h
    h.stop()


def run_unit_tests(filter_, extra_env=None, timeout=120):
    if not Path(UNIT_TESTS).exists():
        pytest.skip(f"no unit-test binary at {UNIT_TESTS}")
    env = dict(os.environ, RILVO_TEST_ROOT=authority.ROOT_IP, **(extra_env or {}))
    return subprocess.run([UNIT_TESTS, f"--gtest_filter={filter_}"], capture_output=True, text=True,
                          env=env, timeout=timeout)


def authority_for(name):
    """Address of the server authoritative for name (the longest zone suffix)."""
    zones = [z for z in authority.ZONES if z == "." or name == z or name.endswith("." + z)]
    return authority.AUTHORITY_OF[max(zones, key=len)]


def dig(name, rtype):
    """(rcode text, sorted "TYPE rdata" items of name) from the zone's server."""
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
    return RCODE_TEXT.get(status, status), sorted(items)


@pytest.mark.parametrize("method", ["udp_only", "tcp_only"])
def test_resolver_behaviours(hierarchy, method):
    r = run_unit_tests("ResolveHierarchy.*-ResolveHierarchy.DriverWritesResultsForDig",
                       {"RILVO_TEST_QUERY_METHOD": method})
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert "[  PASSED  ] 8 tests." in r.stdout, r.stdout[-4000:]


def test_answers_agree_with_the_authoritative_servers(hierarchy, tmp_path):
    queries = tmp_path / "queries.txt"
    results = tmp_path / "results.txt"
    queries.write_text("".join(f"{n} {t}\n" for n, t in QUERIES))
    r = run_unit_tests("ResolveHierarchy.DriverWritesResultsForDig",
                       {"RILVO_TEST_QUERIES": str(queries), "RILVO_TEST_RESULTS": str(results)})
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    lines = results.read_text().splitlines()
    assert len(lines) == len(QUERIES)
    for (name, rtype), line in zip(QUERIES, lines):
        head, *items = line.split(" | ")
        got_name, got_type, rcode = head.split(" ", 2)
        assert (got_name, got_type) == (name, rtype)
        assert (rcode, sorted(items)) == dig(name, rtype), line
