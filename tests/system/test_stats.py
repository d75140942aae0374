"""The daemon's counters: `rilvo-ctl stats` after a known mix of cache hits,
misses, local answers and failures shows those figures exactly, and
`stats reset` zeroes them."""

import subprocess
import urllib.error
import urllib.request

import dns.message
import dns.query
import pytest
from prometheus_client.parser import text_string_to_metric_families

from fakedns import FakeDNS
from harness import fake_server_section, free_port, global_section, run_rilvo

CONFIG = global_section("status_ctl = on;", "query_method = udp_tcp;", "min_ttl = 0;",
                        'metrics_listen = "127.0.0.1:{metrics_port}";') + \
    fake_server_section(timeout=2) + "rr {{ name = local.test.; a = 10.9.9.9; }}\n"


@pytest.fixture
def daemon(rilvo_factory):
    with FakeDNS() as up:
        up.answer("hot.example.", "A", "192.0.2.1", ttl=3600)
        for i in range(100):
            up.answer(f"m{i}.example.", "AAAA", "2001:db8::1", ttl=3600)
        up.misbehave("dead.example.", "A", "drop")
        up.answer("gone.example.", "A", rcode="NXDOMAIN",
                  authority=["example. 300 SOA ns.example. host.example. 1 3600 600 86400 300"])
        metrics_port = free_port()
        conf = CONFIG.replace("{up_host}", up.host).replace("{up_port}", str(up.port)) \
                     .replace("{metrics_port}", str(metrics_port))
        d = rilvo_factory(conf).start()
        d.metrics_url = f"http://127.0.0.1:{metrics_port}/metrics"
        d.probe_dns(qname="local.test.")
        yield d, up


def stats(d, *args):
    r = d.ctl("stats", *args)
    assert r.returncode == 0, r.stderr
    return {name: int(value) for name, value in (line.split(" ") for line in r.stdout.splitlines())}


def ask(d, name, rdtype="A", tcp=False):
    q = dns.message.make_query(name, rdtype)
    send = dns.query.tcp if tcp else dns.query.udp
    return send(q, d.host, port=d.port, timeout=3)


def test_counts_of_hits_misses_local_answers_and_errors(daemon):
    d, up = daemon
    before = stats(d, "reset")  # the start-up probe
    assert before["num.queries.udp"] >= 1 and before["time.up"] >= 0
    ask(d, "hot.example.")  # the one miss that fills the cache for the hits
    for _ in range(1000):
        ask(d, "hot.example.")
    for i in range(100):
        ask(d, f"m{i}.example.", "AAAA")
    for _ in range(10):
        ask(d, "local.test.", tcp=True)
    ask(d, "gone.example.")
    ask(d, "dead.example.")  # the upstream stays silent: a time-out, SERVFAIL
    s = stats(d)
    server = f"upstream.{up.host}:{up.port}"
    expected = {
        "num.queries.udp": 1103, "num.queries.tcp": 10,
        "num.query.type.A": 1013, "num.query.type.AAAA": 100,
        "num.answer.rcode.NOERROR": 1111, "num.answer.rcode.NXDOMAIN": 1, "num.answer.rcode.SERVFAIL": 1,
        "num.answer.cache": 1000, "num.answer.upstream": 103, "num.answer.local": 10,
        "num.upstream.queries": 103, "num.upstream.timeouts": 1, "num.upstream.errors": 0,
        "num.queries.malformed": 0, "num.queries.dropped": 0,
        f"{server}.queries": 103, f"{server}.timeouts": 1, f"{server}.errors": 0,
    }
    assert {k: s[k] for k in expected} == expected
    assert s["cache.entries"] >= 102 and s["cache.bytes"] > 0 and s["cache.names.added"] >= 102
    assert s[f"{server}.srtt_ms"] >= 0
    assert len(up.queries) == 103
    assert stats(d, "reset")["num.queries.udp"] == 1103, "reset prints the figures it zeroes"
    after = stats(d)
    assert after["num.queries.udp"] == 0 and after["num.answer.cache"] == 0 and after[f"{server}.queries"] == 0
    assert after["cache.entries"] == s["cache.entries"], "sizes are not counters"


def test_stats_arguments_are_checked(daemon):
    d, _ = daemon
    r = d.ctl("stats", "now")
    assert r.returncode == 2 and "stats takes only the word reset" in r.stderr


def scrape(url):
    """The metrics as a real scraper's parser reads them: {(name, labels): value}."""
    with urllib.request.urlopen(url, timeout=5) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = r.read().decode()
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def test_metrics_carry_the_same_figures(daemon):
    d, up = daemon
    stats(d, "reset")
    for _ in range(20):
        ask(d, "hot.example.")
    for _ in range(3):
        ask(d, "local.test.", tcp=True)
    s = stats(d)
    m = scrape(d.metrics_url)
    assert m[("rilvo_queries_total", (("transport", "udp"),))] == s["num.queries.udp"] == 20
    assert m[("rilvo_queries_total", (("transport", "tcp"),))] == 3
    assert m[("rilvo_queries_by_type_total", (("type", "A"),))] == 23
    assert m[("rilvo_replies_total", (("rcode", "NOERROR"),))] == 23
    assert m[("rilvo_answers_total", (("source", "local"),))] == 3
    assert m[("rilvo_answers_total", (("source", "cache"),))] + m[("rilvo_answers_total", (("source", "upstream"),))] == 20
    assert m[("rilvo_cache_entries", ())] == s["cache.entries"]
    server = (("server", f"{up.host}:{up.port}"),)
    assert m[("rilvo_upstream_server_queries_total", server)] == s[f"upstream.{up.host}:{up.port}.queries"]
    assert ("rilvo_upstream_server_srtt_milliseconds", server) in m
    assert m[("rilvo_uptime_seconds", ())] >= 0
    # curl too, and anything but GET /metrics is not found.
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", d.metrics_url], capture_output=True,
                       text=True, timeout=10)
    assert r.stdout == "200"
    for path in ["/", "/metrics/x", "/other"]:
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(d.metrics_url.replace("/metrics", path), timeout=5)
        assert e.value.code == 404


@pytest.mark.parametrize("value", ["127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "localhost:9153", "::1:9153"])
def test_bad_metrics_listen_is_a_configuration_error(tmp_path, value):
    conf = tmp_path / "rilvo.conf"
    conf.write_text(f'global {{ metrics_listen = "{value}"; }}\nserver {{ ip = 127.0.0.254; }}\n')
    r = run_rilvo(["-c", str(conf), "--check-config"])
    assert (r.returncode, r.stderr) == (3, "Error in config file (line 1): bad value for metrics_listen.\n")
