#!/usr/bin/python3
"""A picture of the metrics during a load run, without a dashboard: starts a
release rilvo with metrics_listen in front of the fake upstream of the system
tests, runs dnsperf against it in three phases (a cold cache of new names, a
warm cache, then a mix), scrapes /metrics every second with the Prometheus
parser and plots queries per second and the cache-hit ratio over time.

    bench/metrics_plot.py [OUTPUT.png]     (default docs/metrics-example.png)

Needs a release build (build/release/rilvo, as bench/bench_queries.sh makes
it), dnsperf, python3-matplotlib and python3-prometheus-client. Everything runs
on 127.0.0.1; every dnsperf run is bounded by -l and the whole run takes
about 40 seconds."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))
from fakedns import FakeDNS  # noqa: E402

NAMES = 20000


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(url):
    with urllib.request.urlopen(url, timeout=2) as r:
        text = r.read().decode()
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "docs" / "metrics-example.png"
    binary = REPO / "build" / "release" / "rilvo"
    work = Path(tempfile.mkdtemp())
    port, metrics = free_port(), free_port()
    with FakeDNS() as up:
        for i in range(NAMES):
            up.answer(f"h{i}.plot.test.", "A", f"10.{i // 65536}.{i // 256 % 256}.{i % 256}", ttl=86400)
        (work / "rilvo.conf").write_text(
            f'global {{ server_ip = 127.0.0.1; server_port = {port}; cache_dir = "{work}"; run_as = "";\n'
            f'         query_method = udp_only; perm_cache = 8192; metrics_listen = "127.0.0.1:{metrics}"; }}\n'
            f'server {{ label = "fake"; ip = {up.host}; port = {up.port}; timeout = 2; uptest = none;'
            f' proxy_only = on; }}\n')
        daemon = subprocess.Popen([str(binary), "-c", str(work / "rilvo.conf")], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        url = f"http://127.0.0.1:{metrics}/metrics"
        samples, stop = [], threading.Event()

        def scraper():
            t0 = time.monotonic()
            while not stop.is_set():
                samples.append((time.monotonic() - t0, scrape(url)))
                stop.wait(1.0)

        thread = threading.Thread(target=scraper)
        thread.start()
        first = work / "first.txt"
        first.write_text("".join(f"h{i}.plot.test. A\n" for i in range(NAMES // 2)))
        every = work / "all.txt"
        every.write_text("".join(f"h{i}.plot.test. A\n" for i in range(NAMES)))
        try:
            for data, seconds, rate in [(first, 10, 2000), (first, 12, 0), (every, 12, 0)]:
                args = ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", str(data), "-l", str(seconds),
                        "-c", "4", "-q", "100", "-t", "2"]
                if rate:
                    args += ["-Q", str(rate)]
                subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=seconds + 20)
        finally:
            stop.set()
            thread.join()
            daemon.terminate()
            daemon.wait(timeout=15)
    plot(samples, output)
    print(f"wrote {output}")


def total(m, name, label=None):
    return sum(v for (n, labels), v in m.items() if n == name and (label is None or label in labels))


def plot(samples, output):
    times, qps, hit_ratio = [], [], []
    for (t0, a), (t1, b) in zip(samples, samples[1:]):
        queries = total(b, "rilvo_queries_total") - total(a, "rilvo_queries_total")
        hits = total(b, "rilvo_answers_total", ("source", "cache")) - total(a, "rilvo_answers_total",
                                                                              ("source", "cache"))
        times.append(t1)
        qps.append(queries / (t1 - t0))
        hit_ratio.append(100.0 * hits / queries if queries else 0.0)
    fig, left = plt.subplots(figsize=(8, 4))
    left.plot(times, qps, color="tab:blue")
    left.set_xlabel("seconds")
    left.set_ylabel("queries per second (rilvo_queries_total)", color="tab:blue")
    right = left.twinx()
    right.plot(times, hit_ratio, color="tab:orange")
    right.set_ylabel("cache hits, % (rilvo_answers_total{source=\"cache\"})", color="tab:orange")
    right.set_ylim(0, 105)
    left.set_title("rilvo under dnsperf: new names at 2000 q/s, then the same names, then all of them")
    fig.tight_layout()
    fig.savefig(output, dpi=100)


if __name__ == "__main__":
    main()
