"""A short flood of cache-hit and cache-miss queries from dnsperf at a rate
above what the daemon serves: no crash, no growth of the memory in use
after the first flood, the thread counters back at zero, answers afterwards.
Run against an AddressSanitizer build (RILVO_BIN) it also checks for leaks
and memory errors at exit."""

import re
import shutil
import subprocess
import time

import dns.message
import dns.rrset
import pytest

from fakedns import FakeDNS
from harness import RILVO_BIN, fake_server_section, global_section

CONFIG = global_section("status_ctl = on;", "query_method = udp_only;", "proc_limit = 20;",
                        "procq_limit = 30;") + fake_server_section(timeout=1) + """\
rr {{ name = hit.flood.test.; a = 192.0.2.1; }}
"""

pytestmark = pytest.mark.skipif(shutil.which("dnsperf") is None, reason="dnsperf is not installed")


def answer_any(query, info):
    reply = dns.message.make_response(query)
    reply.answer.append(dns.rrset.from_text(query.question[0].name, 300, "IN", "A", "192.0.2.99"))
    return reply


def sanitized(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def flood(d, datafile, seconds=4):
    r = subprocess.run(["dnsperf", "-s", d.host, "-p", str(d.port), "-d", str(datafile),
                        "-l", str(seconds), "-q", "500", "-t", "1", "-c", "4", "-T", "2"],
                       capture_output=True, text=True, timeout=seconds + 30)
    assert r.returncode == 0, r.stderr
    sent = int(re.search(r"Queries sent:\s+(\d+)", r.stdout).group(1))
    return sent


def thread_counts(d):
    out = d.ctl("status").stdout
    m = re.search(r"(\d+) running query threads \((\d+) active, (\d+) queued\)", out)
    return tuple(int(x) for x in m.groups())


def test_flood_leaves_no_growth_and_no_busy_threads(rilvo_factory, tmp_path):
    with FakeDNS() as up:
        up.handler(answer_any)                        # every miss gets an answer
        conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port))
        d = rilvo_factory(conf).start()
        d.probe_dns(qname="hit.flood.test.")
        data = tmp_path / "queries"
        lines = ["hit.flood.test. A"] * 50 + [f"m{i}.flood.test. A" for i in range(200)]
        data.write_text("\n".join(lines) + "\n")
        assert flood(d, data) > 1000
        first = rss_kb(d.proc.pid)
        flood(d, data)
        deadline = time.monotonic() + 10
        while thread_counts(d) != (0, 0, 0):
            assert time.monotonic() < deadline, "query threads still busy after the flood"
            time.sleep(0.2)
        # A second flood over the same names may allocate little; generous
        # bound against a per-query leak (thousands of queries). Under
        # AddressSanitizer freed memory stays in quarantine, so there the
        # leak check at exit is the measure instead.
        if not sanitized(RILVO_BIN):
            assert rss_kb(d.proc.pid) - first < 16 * 1024
        assert d.query("hit.flood.test.").answer[0][0].address == "192.0.2.1"
        assert d.stop() == 0
        err = d.stderr()
        assert "ERROR: AddressSanitizer" not in err and "LeakSanitizer" not in err, err[-3000:]
