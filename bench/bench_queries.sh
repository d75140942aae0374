#!/usr/bin/env bash
# Cache-hit throughput and latency of rilvo over UDP on loopback, measured
# with dnsperf against a release build. A fake upstream (tests/system/fakedns.py)
# answers NAMES names once; after a warm-up pass every query is a cache hit.
# With PERF=1 (and perf installed) a CPU profile of the daemon is taken during
# the measured run and summarised.
#
#   bench/bench_queries.sh                 10 s per setting
#   SECONDS_PER_RUN=5 PERF=1 bench/bench_queries.sh
#
# Everything runs on 127.0.0.1 and stops by itself: each dnsperf run is bounded
# by -l, the whole script by a timeout.
set -euo pipefail
cd "$(dirname "$0")/.."

NAMES=${NAMES:-1000}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
PERF=${PERF:-0}
OUT=build/bench
mkdir -p "$OUT"

command -v dnsperf >/dev/null || { echo "installing dnsperf"; apt-get install -y -q dnsperf >/dev/null; }
/usr/bin/python3 -c 'import dns.message' 2>/dev/null || scripts/deps.sh test

# Frame pointers keep the profile's call chains through the daemon's own code.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRILVO_TESTS=OFF \
    -DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer >/dev/null
ninja -C build/release rilvo >/dev/null

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
UP_PORT=$(free_port)
PORT=$(free_port)
WORK=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

# The fake upstream: NAMES names with two addresses each, for at most 10 minutes.
cat >"$WORK/upstream.py" <<EOF
import sys, time
sys.path.insert(0, "tests/system")
from fakedns import FakeDNS
up = FakeDNS(port=$UP_PORT)
up.start()
for i in range($NAMES):
    up.answer(f"host{i}.bench.test.", "A", f"10.0.{i // 250}.{i % 250 + 1}", f"10.1.{i // 250}.{i % 250 + 1}",
              ttl=86400, authority=["bench.test. 86400 NS ns.bench.test."],
              additional=["ns.bench.test. 86400 A 10.2.0.1"])
print("ready", flush=True)
time.sleep(600)
EOF
/usr/bin/python3 "$WORK/upstream.py" >"$WORK/upstream.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$WORK/upstream.log" && break; sleep 0.1; done

for i in $(seq 0 $((NAMES - 1))); do echo "host$i.bench.test. A"; done >"$WORK/queries.txt"

run_setting() { # proc_limit procq_limit clients outstanding
    local proc=$1 procq=$2 clients=$3 outstanding=$4
    cat >"$WORK/rilvo.conf" <<EOF
global { server_ip = 127.0.0.1; server_port = $PORT; cache_dir = "$WORK"; run_as = "";
         query_method = udp_only; proc_limit = $proc; procq_limit = $procq; }
server { label = "fake"; ip = 127.0.0.1; port = $UP_PORT; timeout = 2; uptest = none; proxy_only = on; }
EOF
    build/release/rilvo -c "$WORK/rilvo.conf" >"$WORK/rilvo.out" 2>"$WORK/rilvo.err" &
    local rpid=$!
    pids+=($rpid)
    sleep 0.3
    # Warm-up: every name once, at a pace the thread budget takes.
    dnsperf -s 127.0.0.1 -p "$PORT" -d "$WORK/queries.txt" -n 1 -q 20 -t 2 >"$WORK/warm.txt" 2>&1
    local perf_pid=
    if [ "$PERF" = 1 ] && command -v perf >/dev/null; then
        # System-wide sampling: following a process that starts a thread per
        # query would cost more than the work measured.
        perf record -q -a -g -o "$WORK/perf.data" -- sleep "$SECONDS_PER_RUN" >/dev/null 2>&1 &
        perf_pid=$!
    fi
    dnsperf -s 127.0.0.1 -p "$PORT" -d "$WORK/queries.txt" -l "$SECONDS_PER_RUN" -c "$clients" \
        -q "$outstanding" -t 2 >"$WORK/run.txt" 2>&1
    [ -n "$perf_pid" ] && wait "$perf_pid"
    printf '%-28s ' "proc=$proc procq=$procq c=$clients q=$outstanding"
    awk '/Queries sent/ {s=$3} /Queries completed/ {c=$3} /Queries lost/ {l=$3}
         /Queries per second/ {q=$4} /Average Latency/ {lat=$4; mx=$NF} /Latency StdDev/ {sd=$4}
         END {sub(/\)/, "", mx); printf "sent %s completed %s lost %s  qps %.0f  latency avg %.3f ms, sd %.3f ms, max %.1f ms\n",
              s, c, l, q, lat*1000, sd*1000, mx*1000}' \
        "$WORK/run.txt"
    cp "$WORK/run.txt" "$OUT/dnsperf_${proc}_${procq}_${outstanding}.txt"
    kill "$rpid"
    wait "$rpid" 2>/dev/null || true
    if [ -n "$perf_pid" ]; then
        local prof="$OUT/perf_${proc}_${procq}_${outstanding}.txt"
        perf report -i "$WORK/perf.data" --comm rilvo --percentage relative --children --stdio \
            -g none --sort symbol 2>/dev/null | grep -E '^ +[0-9]' >"$prof" || true
        # Inclusive shares of the daemon's CPU time for the main parts of a query's life.
        echo "  daemon CPU time, callees included (full list: $prof):"
        for sym in clone3 start_thread __x64_sys_exit __madvise __munmap __libc_recvmsg __libc_sendmsg \
                   udp_answer_query process_query resolve_name cache_lookup cent_copy malloc; do
            awk -v s="$sym" '$NF != "-" {next} $(NF-2) == s {printf "    %-16s %s\n", s, $1; exit}' "$prof"
        done
    fi
}

echo "rilvo cache hits over UDP, $NAMES names, ${SECONDS_PER_RUN}s per run"
run_setting 40 60 1 20    # default budget, few outstanding queries
run_setting 40 60 4 90    # default budget, close to its 100 threads
run_setting 200 300 4 400 # a larger budget
