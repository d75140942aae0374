#!/usr/bin/env python3
"""Helpers of the resolver comparison driven by run.sh.

Sub-commands:
  zone DIR HITS MISSES TTL      write the test zone and the dnsperf query files
  launch ...                    start a server, time until it answers a name
  query ADDR PORT NAME          one A query: prints rcode, answer count, TTL
  restored ADDR PORT FILE N TTL ask N names of FILE, count answers from a cache
  parse-dnsperf FILE            key=value figures of a dnsperf summary
  latency FILE                  average and percentiles of a dnsperf -v output
  cpu PID...                    CPU seconds (user+system) the processes used
  rss PID...                    resident set size in kB, summed
  threads PID...                CPU ticks of every thread of the processes
  split FILE SECONDS PID...     CPU % of the busiest threads since FILE (threads)
  cpu-count LIST                how many CPUs a taskset list names
  steal LIST                    ms the hypervisor has taken from those CPUs
  wait-exit PID TIMEOUT [SIG]   (send SIG, then) ms until the process is gone
  report TSV MD                 print the result table and write it as markdown

Only the standard library; every network operation goes to the address given
on the command line (run.sh passes loopback addresses only) and is bounded in
count and time.
"""
import os
import random
import re
import socket
import struct
import subprocess
import sys
import time

ZONE = "bench.test."
# Seconds below the zone's TTL from which an answer counts as cached: run.sh
# restarts a server well over this long after it cached the names.
FRESH_MARGIN = 10


def cmd_zone(argv):
    """Zone with HITS names h000001.. and MISSES names m000001.. (all A),
    plus the query files: warm (hit names in order), hits (shuffled) and
    miss (the m names, which no phase asks before the miss run)."""
    out, hits, misses, ttl = argv[0], int(argv[1]), int(argv[2]), int(argv[3])
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "bench.test.zone"), "w") as z:
        z.write(f"$ORIGIN {ZONE}\n$TTL {ttl}\n")
        z.write(f"@ IN SOA ns.{ZONE} admin.{ZONE} 1 3600 600 604800 {ttl}\n")
        z.write("@ IN NS ns\nns IN A 127.77.0.1\n")
        for prefix, count in (("h", hits), ("m", misses)):
            for i in range(1, count + 1):
                # 10.x.y.z addresses: data only, nothing ever connects there.
                z.write(f"{prefix}{i:06d} IN A 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}\n")
    names = [f"h{i:06d}.{ZONE}" for i in range(1, hits + 1)]
    with open(os.path.join(out, "warm.txt"), "w") as f:
        f.writelines(f"{n} A\n" for n in names)
    shuffled = names[:]
    random.Random(7).shuffle(shuffled)
    with open(os.path.join(out, "hits.txt"), "w") as f:
        f.writelines(f"{n} A\n" for n in shuffled)
    with open(os.path.join(out, "miss.txt"), "w") as f:
        f.writelines(f"m{i:06d}.{ZONE} A\n" for i in range(1, misses + 1))
    return 0


def build_query(qid, name):
    """Wire form of a recursive A/IN query for name."""
    wire = b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack("!HH", 1, 1)


def skip_name(msg, pos):
    """Position after the (possibly compressed) name at pos; -1 when cut."""
    while pos < len(msg):
        n = msg[pos]
        if n == 0:
            return pos + 1
        if n & 0xC0 == 0xC0:
            return pos + 2 if pos + 2 <= len(msg) else -1
        pos += 1 + n
    return -1


def parse_reply(msg, qid):
    """(rcode, answer count, TTL of the first answer record or -1), or None
    when msg is not a reply to qid."""
    if len(msg) < 12:
        return None
    rid, flags, qd, an, _, _ = struct.unpack("!HHHHHH", msg[:12])
    if rid != qid or not flags & 0x8000:
        return None
    pos = 12
    for _ in range(qd):
        pos = skip_name(msg, pos)
        if pos < 0 or pos + 4 > len(msg):
            return (flags & 15, an, -1)
        pos += 4
    ttl = -1
    if an:
        pos = skip_name(msg, pos)
        if 0 <= pos and pos + 10 <= len(msg):
            ttl = struct.unpack("!I", msg[pos + 4:pos + 8])[0]
    return (flags & 15, an, ttl)


def ask(addr, port, name, wait):
    """One query; the parsed reply or None after wait seconds."""
    qid = random.randrange(65536)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        try:
            s.sendto(build_query(qid, name), (addr, port))
            end = time.monotonic() + wait
            while time.monotonic() < end:
                s.settimeout(max(end - time.monotonic(), 0.001))
                data, _ = s.recvfrom(4096)
                r = parse_reply(data, qid)
                if r is not None:
                    return r
        except OSError:
            # Refused (nothing listening yet) or timed out.
            return None
    return None


def cmd_launch(argv):
    """launch PIDFILE LOG ADDR PORT NAME TIMEOUT COPIES -- COMMAND...
    Starts COPIES processes of COMMAND (output to LOG, one pid a line in
    PIDFILE) and asks NAME every 5 ms until a NOERROR answer with records
    comes; prints the ms from the start and the TTL of that answer.
    Exit 1 when no answer came within TIMEOUT seconds or a process ended (the
    others are left running for the caller to stop by their pids)."""
    sep = argv.index("--")
    pidfile, log, addr, port, name, timeout, copies = argv[:sep]
    command = argv[sep + 1:]
    procs = []
    with open(log, "ab") as lf:
        t0 = time.monotonic()
        for _ in range(int(copies)):
            procs.append(subprocess.Popen(command, stdout=lf, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, close_fds=True))
            with open(pidfile, "w") as f:
                f.writelines(f"{p.pid}\n" for p in procs)
    end = t0 + float(timeout)
    while time.monotonic() < end:
        for proc in procs:
            if proc.poll() is not None:
                print(f"exited:{proc.returncode}")
                return 1
        r = ask(addr, int(port), name, 0.005)
        if r is not None and r[0] == 0 and r[1] > 0:
            print(f"{(time.monotonic() - t0) * 1000:.1f} {r[2]}")
            return 0
        time.sleep(0.005)
    print("timeout")
    return 1


def cmd_query(argv):
    addr, port, name = argv[0], int(argv[1]), argv[2]
    r = ask(addr, port, name, 2.0)
    if r is None:
        print("none")
        return 1
    print(*r)
    return 0


def cmd_restored(argv):
    """Asks N names of a query file (evenly spread); prints how many were
    answered and how many of those came from a cache, i.e. carried a TTL below
    the zone's by more than FRESH_MARGIN (the authoritative server always
    gives the full TTL)."""
    addr, port, path, count, zone_ttl = argv[0], int(argv[1]), argv[2], int(argv[3]), int(argv[4])
    with open(path) as f:
        names = [line.split()[0] for line in f if line.strip()]
    step = max(1, len(names) // count)
    answered = cached = 0
    for name in names[::step][:count]:
        r = ask(addr, port, name, 1.0)
        if r is not None and r[0] == 0 and r[1] > 0:
            answered += 1
            # A margin: a fresh answer may show the zone's TTL less a second.
            if 0 <= r[2] < zone_ttl - FRESH_MARGIN:
                cached += 1
    print(answered, cached, min(count, len(names)))
    return 0


def cmd_parse_dnsperf(argv):
    """Figures of a dnsperf summary as key=value lines."""
    text = open(argv[0], errors="replace").read()
    keys = {
        "sent": r"Queries sent:\s+(\d+)",
        "completed": r"Queries completed:\s+(\d+)",
        "lost": r"Queries lost:\s+(\d+)",
        "qps": r"Queries per second:\s+([\d.]+)",
        "avg_lat": r"Average Latency \(s\):\s+([\d.]+)",
        "runtime": r"Run time \(s\):\s+([\d.]+)",
        "reconnect": r"Reconnections:\s+(\d+)",
    }
    for key, rx in keys.items():
        m = re.search(rx, text)
        print(f"{key}={m.group(1) if m else ('0' if key == 'reconnect' else 'nan')}")
    m = re.search(r"NOERROR (\d+)", text)
    print(f"noerror={m.group(1) if m else 0}")
    return 0


# An answer slower than this (s) is slow; consecutive slow answers form a
# run. A stall of the whole machine delays every answer in flight at once
# and shows as a long run; a slow path in one server as slow answers alone.
SLOW_ANSWER = 0.001


def slow_runs(lat):
    """(slow answers, runs of consecutive slow answers, the longest run) of
    latencies in the order the answers came."""
    slow = runs = longest = current = 0
    for x in lat:
        if x > SLOW_ANSWER:
            slow += 1
            current += 1
            runs += current == 1
            longest = max(longest, current)
        else:
            current = 0
    return slow, runs, longest


def cmd_latency(argv):
    """Average, median, 99th and 99.9th percentile (ms) of the per-query latencies
    that dnsperf -v prints ("> RCODE name type seconds"); lost queries
    count at the timeout and are reported apart. Then the answers over 1 ms,
    in how many runs of consecutive ones they came, and the longest run."""
    lat = []
    bad = 0
    with open(argv[0], errors="replace") as f:
        for line in f:
            if line.startswith("> "):
                parts = line.split()
                try:
                    lat.append(float(parts[-1]))
                except ValueError:
                    continue
                if parts[1] != "NOERROR":
                    bad += 1
    if not lat:
        print("n=0 avg=nan p50=nan p99=nan p999=nan max=nan bad=0 slow=0 runs=0 longest=0")
        return 1
    slow, runs, longest = slow_runs(lat)
    lat.sort()
    n = len(lat)

    def pct(p):
        return lat[min(n - 1, int(p * n))] * 1000

    print(f"n={n} avg={sum(lat) / n * 1000:.4f} p50={pct(0.50):.4f} "
          f"p99={pct(0.99):.4f} p999={pct(0.999):.4f} max={lat[-1] * 1000:.4f} bad={bad} "
          f"slow={slow} runs={runs} longest={longest}")
    return 0


def proc_ticks(path):
    """User plus system clock ticks of a /proc stat file; None when gone."""
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])


def cmd_cpu(argv):
    """User plus system CPU seconds of the processes (all threads), summed."""
    total = 0
    for pid in argv:
        ticks = proc_ticks(f"/proc/{int(pid)}/stat")
        if ticks is None:
            print("nan")
            return 1
        total += ticks
    print(f"{total / os.sysconf('SC_CLK_TCK'):.2f}")
    return 0


def thread_ticks(pids):
    """{"pid/tid": ticks} of every thread of the processes."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{int(pid)}/task")
        except OSError:
            continue
        for tid in tids:
            ticks = proc_ticks(f"/proc/{int(pid)}/task/{tid}/stat")
            if ticks is not None:
                out[f"{pid}/{tid}"] = ticks
    return out


def cmd_threads(argv):
    for key, ticks in sorted(thread_ticks(argv).items()):
        print(key, ticks)
    return 0


def cmd_split(argv):
    """split FILE SECONDS PID...: the CPU % (100 = one core) of each thread
    that used at least 5 % of a core since the readings in FILE, busiest
    first, comma-separated."""
    before = {}
    with open(argv[0]) as f:
        for line in f:
            key, ticks = line.split()
            before[key] = int(ticks)
    try:
        seconds = float(argv[1])
    except ValueError:
        seconds = float("nan")
    if not seconds > 0:
        print("n/a")
        return 0
    hz = os.sysconf("SC_CLK_TCK")
    used = [(t - before.get(k, 0)) / hz / seconds * 100 for k, t in thread_ticks(argv[2:]).items()]
    busy = sorted((u for u in used if u >= 5), reverse=True)
    print(",".join(f"{u:.0f}" for u in busy) or "-")
    return 0


def cmd_cpu_count(argv):
    print(len(cpu_list(argv[0])))
    return 0


def cpu_list(text):
    """The CPU numbers of a taskset list such as 0-3,5."""
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += range(int(a), int(b or a) + 1)
    return out


def cmd_steal(argv):
    """Milliseconds of steal time (the hypervisor running something else
    while the CPU had work) of the CPUs of a taskset list since boot, from
    /proc/stat; 0 on a machine that is not virtual."""
    wanted = {f"cpu{c}" for c in cpu_list(argv[0])}
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] in wanted and len(fields) > 8:
                total += int(fields[8])
    print(total * 1000 // os.sysconf("SC_CLK_TCK"))
    return 0


def cmd_rss(argv):
    total = 0
    for pid in argv:
        try:
            with open(f"/proc/{int(pid)}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            print("nan")
            return 1
    print(total)
    return 0


def cmd_wait_exit(argv):
    """wait-exit PID TIMEOUT [SIGNAL]: with SIGNAL (a number), sends it first,
    so that the time counts from the signal; prints the ms until the process
    is gone (or a zombie), exit 1 after TIMEOUT seconds."""
    pid, timeout = int(argv[0]), float(argv[1])
    t0 = time.monotonic()
    if len(argv) > 2:
        try:
            os.kill(pid, int(argv[2]))
        except OSError:
            pass
    while time.monotonic() - t0 < timeout:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "Z":
                break
        except OSError:
            break
        time.sleep(0.002)
    else:
        print("timeout")
        return 1
    print(f"{(time.monotonic() - t0) * 1000:.1f}")
    return 0


# Rows of the table: key, label, unit, which direction is better.
ROWS = [
    ("hit_qps_1core", "cache-hit throughput, server on 1 core", "q/s", "higher"),
    ("hit_qps_all", "cache-hit throughput, all server cores (best of the ramp)", "q/s", "higher"),
    ("hot_median", "hot series: median of the back-to-back runs", "q/s", "higher"),
    ("hot_min", "hot series: slowest run", "q/s", "higher"),
    ("hot_max", "hot series: fastest run", "q/s", "higher"),
    ("hot_spread", "hot series: slowest below fastest", "%", "lower"),
    ("hit_c1", "cache hits from 1 client port (dnsperf -c 1)", "q/s", "higher"),
    ("hit_c4", "cache hits from 4 client ports", "q/s", "higher"),
    ("hit_c64", "cache hits from 64 client ports", "q/s", "higher"),
    ("tcp_qps_16", "TCP cache hits, 16 connections", "q/s", "higher"),
    ("tcp_qps_256", "TCP cache hits, 256 connections", "q/s", "higher"),
    ("miss_qps", "cold: every query a new name (cache misses)", "q/s", "higher"),
    ("warm_qps", "warm-up throughput (misses, moderate load)", "q/s", "higher"),
    ("lat_avg", "latency average (cache hits, fixed rate)", "ms", "lower"),
    ("lat_p99", "latency 99th percentile", "ms", "lower"),
    ("lat_p999", "latency 99.9th percentile", "ms", "lower"),
    ("mib_per_100k", "memory growth per 100 000 cached names (RSS)", "MiB", "lower"),
    ("rss_cached_kb", "resident memory with the names cached", "kB", "lower"),
    ("rss_idle_kb", "resident memory idle", "kB", "lower"),
    ("rss_restored_kb", "resident memory after the restart", "kB", "lower"),
    ("start_ms", "start-up, empty cache", "ms", "lower"),
    ("restart_ms", "restart with the cached names (disk cache)", "ms", "lower"),
    ("restored_pct", "cached names still answered from cache after restart", "%", "higher"),
    ("save_ms", "stop (SIGTERM until exit, writes the disk cache)", "ms", "lower"),
]
NAMES = {"rilvo": "rilvo", "unbound": "Unbound", "dnsmasq": "dnsmasq", "kresd": "Knot Resolver",
         "pdns": "PowerDNS Recursor", "dnsdist": "dnsdist"}


def fmt(v):
    try:
        x = float(v)
    except ValueError:
        return v
    if x != x:
        return "n/a"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 1:
        return f"{x:.2f}"
    return f"{x:.4f}"


def ratio(a, b):
    try:
        x, y = float(a), float(b)
    except ValueError:
        return "n/a"
    if x != x or y != y or y == 0:
        return "n/a"
    return f"{x / y:.2f}"


def best_peer(cells, peers, better):
    """(peer, value) of the best figure among the peers, or (None, None)."""
    best = None
    for peer, cell in zip(peers, cells):
        try:
            x = float(cell)
        except ValueError:
            continue
        if x != x:
            continue
        if best is None or (x > best[1] if better == "higher" else x < best[1]):
            best = (peer, x)
    return best or (None, None)


def cmd_report(argv):
    """report TSV MD SERVER...: TSV lines are 'server<TAB>key<TAB>value'; the
    special server 'meta' carries header lines and 'note' the notes under the
    table. Columns: each server, the best peer's figure and rilvo's ratio to
    it. Rows without a figure are left out."""
    servers = argv[2:] or ["rilvo", "unbound", "dnsmasq"]
    peers = [s for s in servers if s != "rilvo"]
    values, meta, notes = {}, [], []
    with open(argv[0]) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t", 2)
            if len(parts) != 3:
                continue
            who, key, val = parts
            if who == "meta":
                meta.append((key, val))
            elif who == "note":
                notes.append(val)
            else:
                values[(who, key)] = val
    head = ["figure", "unit", "better"] + [NAMES.get(s, s) for s in servers] + ["best peer", "rilvo / best peer"]
    rows = []
    for key, label, unit, better in ROWS:
        cells = [values.get((s, key), "n/a") for s in servers]
        if all(c == "n/a" for c in cells):
            continue
        peer, value = best_peer([values.get((s, key), "n/a") for s in peers], peers, better)
        mine = values.get(("rilvo", key), "n/a")
        best = f"{fmt(value)} ({NAMES.get(peer, peer)})" if peer else "n/a"
        rows.append([label, unit, better] + [fmt(c) for c in cells]
                    + [best, ratio(mine, value) if peer else "n/a"])
    for s in servers:
        status = values.get((s, "status"))
        if status:
            notes.insert(0, f"{s}: {status}")
    lines = ["# Resolver comparison: " + ", ".join(NAMES.get(s, s) for s in servers), ""]
    lines += [f"- {k}: {v}" for k, v in meta]
    lines += ["", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    if notes:
        lines += ["", "Notes:", ""] + [f"- {n}" for n in notes]
    text = "\n".join(lines) + "\n"
    with open(argv[1], "w") as f:
        f.write(text)
    # Plain table for the terminal.
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])
                        for i, c in enumerate(r)))
    for n in notes:
        print(f"note: {n}")
    return 0


COMMANDS = {
    "zone": cmd_zone, "launch": cmd_launch, "query": cmd_query,
    "restored": cmd_restored, "parse-dnsperf": cmd_parse_dnsperf,
    "latency": cmd_latency, "cpu": cmd_cpu, "rss": cmd_rss, "threads": cmd_threads,
    "split": cmd_split, "cpu-count": cmd_cpu_count, "steal": cmd_steal,
    "wait-exit": cmd_wait_exit, "report": cmd_report,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(COMMANDS[sys.argv[1]](sys.argv[2:]))
