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
from authority import hierarchy  # noqa: F401 (fixture)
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


pytestmark = pytest.mark.skipif(not authority.can_serve_port_53(),
                                reason="needs nsd and root to serve port 53 on loopback")


def run_unit_tests(filter_, extra_env=None, timeout=120):
    if not Path(UNIT_TESTS).exists():
        pytest.skip(f"no unit-test binary at {UNIT_TESTS}")
    env = dict(os.environ, RILVO_TEST_ROOT=authority.ROOT_IP, **(extra_env or {}))
    return subprocess.run([UNIT_TESTS, f"--gtest_filter={filter_}"], capture_output=True, text=True,
                          env=env, timeout=timeout)


@pytest.mark.parametrize("method", ["udp_only", "tcp_only"])
def test_resolver_behaviours(hierarchy, method):
    r = run_unit_tests("ResolveHierarchy.*-ResolveHierarchy.DriverWritesResultsForDig",
                       {"RILVO_TEST_QUERY_METHOD": method})
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert "[  PASSED  ]" in r.stdout and "[  SKIPPED ]" not in r.stdout, r.stdout[-4000:]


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
        status, expected = authority.dig(name, rtype)
        assert (rcode, sorted(items)) == (RCODE_TEXT.get(status, status), expected), line
