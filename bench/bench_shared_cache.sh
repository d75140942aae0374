#!/usr/bin/env bash
# Two instances and one shared cache: instance A resolves NAMES names (cold,
# through NSD), writing them to a redis-server; then instance B, as cold,
# gets all of them from the store. Prints both cold rates (with dnsperf, in
# one run), B's upstream queries (0 when every name came from the store),
# the cold rate of an instance without the store, and what a store that is
# stopped or never answers costs a query until the back-off holds it back.
#
#   bench/bench_shared_cache.sh           NAMES=10000, on CPUs 0-3
#   NAMES=2000 BENCH_CPUS=4-7 bench/bench_shared_cache.sh
#
# Everything listens on 127.0.0.1 (free ports); each dnsperf run is bounded
# by -n 1 and -l, and wrapped in timeout; every process started here is
# stopped by its pid when the script ends (an EXIT trap).
set -euo pipefail
cd "$(dirname "$0")/.."

NAMES=${NAMES:-10000}
CPUS=${BENCH_CPUS:-0-3}
PROBES=${PROBES:-20}          # single queries of the latency probes
PY=/usr/bin/python3
HELPER=bench/peers/bench.py
# shellcheck source=lib/nsd.sh
. bench/lib/nsd.sh
export PATH="$PATH:/usr/sbin"
for tool in nsd redis-server redis-cli dnsperf taskset timeout; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps-bench.sh, scripts/deps.sh test)"; exit 1; }
done

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRILVO_TESTS=OFF >/dev/null
ninja -C build/release rilvo rilvo-ctl >/dev/null

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WORK=$(mktemp -d /tmp/rilvo-bench-shared.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
wait_answer() { # port name
    for _ in $(seq 200); do $PY $HELPER query 127.0.0.1 "$1" "$2" >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "no answer on port $1"; return 1
}

# The zone: NAMES names h000001.. for the runs, 3 * PROBES names m.. for the probes.
$PY $HELPER zone "$WORK/zone" "$NAMES" $((3 * PROBES)) 86400 >/dev/null
NSD_PORT=$(free_port)
rc=0
bench_nsd_start "$WORK/nsd.pid" "$WORK" "$WORK/zone" 127.0.0.1 "$NSD_PORT" 1 "$CPUS" || rc=$?
[ -z "${BENCH_NSD_PID:-}" ] || pids+=("$BENCH_NSD_PID")
[ "$rc" = 0 ] || exit 1

REDIS_PORT=$(free_port)
taskset -c "$CPUS" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" >"$WORK/redis.out" 2>&1 &
REDIS_PID=$!
pids+=($REDIS_PID)
for _ in $(seq 100); do redis-cli -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG && break; sleep 0.05; done

# start NAME STORE_ADDRESS|"" : an instance forwarding to the NSD; sets PORT.
start() {
    local name=$1 store=$2
    PORT=$(free_port)
    mkdir -p "$WORK/$name"
    cat >"$WORK/$name/rilvo.conf" <<EOF
global { server_ip = 127.0.0.1; server_port = $PORT; cache_dir = "$WORK/$name"; run_as = "";
         status_ctl = on; query_method = udp_only; proc_limit = 512; procq_limit = 1024;
         perm_cache = 262144; ${store:+shared_cache = \"$store\";} }
server { label = "nsd"; ip = 127.0.0.1; port = $NSD_PORT; timeout = 2; uptest = none; proxy_only = on; }
rr { name = ready.local.; a = 127.0.0.9; }
EOF
    taskset -c "$CPUS" build/release/rilvo -c "$WORK/$name/rilvo.conf" >"$WORK/$name/out" 2>"$WORK/$name/err" &
    pids+=($!)
    # A local name: answered without asking the store, which stays untouched.
    wait_answer "$PORT" ready.local. || { cat "$WORK/$name/err"; exit 1; }
}
figure() { # instance name
    build/release/rilvo-ctl -c "$WORK/$1" stats | awk -v k="$2" '$1 == k { print $2 }'
}
cold_run() { # port file label -> prints q/s
    timeout 300 taskset -c "$CPUS" dnsperf -s 127.0.0.1 -p "$1" -d "$2" -n 1 -l 240 -q 100 -t 5 >"$WORK/$3.dnsperf" 2>&1
    $PY $HELPER parse-dnsperf "$WORK/$3.dnsperf" | tr '\n' ' '
}
# probe PORT FIRST: PROBES single cold queries one after the other; the ms of
# the first, and the median of the others.
probe() {
    taskset -c "$CPUS" $PY - "$1" "$2" "$PROBES" <<'EOF'
import statistics, sys, time
sys.path.insert(0, "bench/peers")
from bench import ask
port, first, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ms = []
for i in range(first, first + n):
    t = time.monotonic()
    r = ask("127.0.0.1", port, f"m{i:06d}.bench.test.", 3.0)
    ms.append((time.monotonic() - t) * 1000 if r and r[0] == 0 and r[1] else float("nan"))
print(f"first {ms[0]:.2f} ms, then median {statistics.median(ms[1:]):.2f} ms")
EOF
}

echo "names: $NAMES, CPUs $CPUS, rilvo $(git rev-parse --short HEAD)"
start a "127.0.0.1:$REDIS_PORT"; A=$PORT
start b "127.0.0.1:$REDIS_PORT"; B=$PORT
start c ""; C=$PORT

echo "A cold, through NSD, writing the store: $(cold_run "$A" "$WORK/zone/warm.txt" a)"
for _ in $(seq 600); do
    [ "$(redis-cli -p "$REDIS_PORT" dbsize)" -ge "$NAMES" ] && break
    sleep 0.05
done
echo "keys in the store: $(redis-cli -p "$REDIS_PORT" dbsize)"
echo "B cold, from the store:          $(cold_run "$B" "$WORK/zone/hits.txt" b)"
echo "B: upstream queries $(figure b num.upstream.queries), shared-cache hits $(figure b shared_cache.hits)," \
     "misses $(figure b shared_cache.misses)"
echo "A: upstream queries $(figure a num.upstream.queries), writes $(figure a shared_cache.writes)"
echo "C cold, through NSD, no store:   $(cold_run "$C" "$WORK/zone/warm.txt" c)"

echo "single cold queries, no store:        $(probe "$C" 1)"
kill "$REDIS_PID"; wait "$REDIS_PID" 2>/dev/null || true
start d "127.0.0.1:$REDIS_PORT"; D=$PORT
echo "single cold queries, store stopped:   $(probe "$D" $((PROBES + 1)))"
SILENT_PORT=$(free_port)
$PY -c "
import socket, time
s = socket.socket(); s.bind(('127.0.0.1', $SILENT_PORT)); s.listen(64)
time.sleep(600)" &
pids+=($!)
sleep 0.2
start e "127.0.0.1:$SILENT_PORT"; E=$PORT
echo "single cold queries, store silent:    $(probe "$E" $((2 * PROBES + 1)))"
echo "D: $(build/release/rilvo-ctl -c "$WORK/d" status | grep '^Shared cache 127')"
echo "E: $(build/release/rilvo-ctl -c "$WORK/e" status | grep '^Shared cache 127')"
