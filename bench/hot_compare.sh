#!/usr/bin/env bash
# Cache-hit figures of two or more rilvo builds side by side, in one run:
# every build runs at once (each on its own address, all on the server
# cores), is warmed with every name, and the builds are then measured in turn,
# round after round, so that a change of the machine's load reaches each of
# them alike. Per round and build:
#   series   BENCH_SERIES back-to-back hot runs (-T G -c 4G -q 256, G =
#            dnsperf's cores), each with the CPU % of the server's busiest
#            threads (the receivers: an even split means an even spread) and
#            dnsperf's (100 = one core: near 100 per core it is saturated);
#   ports    one run each with 1, 4 and 64 client source ports (-c; or the
#            counts in BENCH_PORTS);
#   latency  a run at BENCH_LAT_QPS q/s with one latency per answer:
#            average, p99, p99.9, and the longest run of consecutive answers
#            over 1 ms (a stall of the machine shows as a long run).
#
#   BENCH_BUILDS="new=build-rel/rilvo old=/tmp/old/build/rilvo" \
#     BENCH_SERVER_CPUS=0,1 BENCH_GEN_CPUS=2,3 bench/hot_compare.sh
#
# A build is NAME=PATH (PATH an executable taking rilvo's -c option, such as
# a wrapper that sets an environment first). BENCH_PHASES (series ports
# latency), BENCH_ROUNDS (2), BENCH_SERIES (5), BENCH_HIT_SECONDS (5),
# BENCH_NAMES (100000), BENCH_NET (127.78.0), BENCH_PORT (10053),
# BENCH_LAT_QPS (20000), BENCH_LAT_SECONDS (10); BENCH_READY_CMD is run once
# the servers are warmed, before the first measurement. The results go to
# stdout and to BENCH_OUT (/tmp/rilvo-hot-compare.txt).
# Traffic goes to $BENCH_NET.0/24 on loopback only; every load run is bounded
# in time and count; every process started here is stopped by its pid.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
HELPER="$HERE/peers/bench.py"
export PATH="$PATH:/usr/sbin"
# shellcheck source-path=SCRIPTDIR source=lib/nsd.sh
. "$HERE/lib/nsd.sh"
# shellcheck source-path=SCRIPTDIR source=lib/rilvo.sh
. "$HERE/lib/rilvo.sh"

BUILDS=${BENCH_BUILDS:?"BENCH_BUILDS=\"name=path ...\" names the builds to compare"}
PHASES=${BENCH_PHASES:-"series ports latency"}
ROUNDS=${BENCH_ROUNDS:-2}
SERIES=${BENCH_SERIES:-5}
HIT_SECONDS=${BENCH_HIT_SECONDS:-5}
NAMES=${BENCH_NAMES:-100000}
NET=${BENCH_NET:-127.78.0}
PORT=${BENCH_PORT:-10053}
LAT_QPS=${BENCH_LAT_QPS:-20000}
LAT_SECONDS=${BENCH_LAT_SECONDS:-10}
OUT=${BENCH_OUT:-/tmp/rilvo-hot-compare.txt}
ALL=$("$PY" -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
SCPUS=${BENCH_SERVER_CPUS:-$ALL}
GCPUS=${BENCH_GEN_CPUS:-$SCPUS}
GEN=$("$PY" "$HELPER" cpu-count "$GCPUS")

TMP=$(mktemp -d /tmp/rilvo-hot-compare.XXXXXX)
cleanup() {
  local f
  for f in "$TMP"/*.pid; do
    [ -e "$f" ] || continue
    kill -TERM "$(cat "$f")" 2>/dev/null
    "$PY" "$HELPER" wait-exit "$(cat "$f")" 20 >/dev/null || kill -KILL "$(cat "$f")" 2>/dev/null
  done
  [ "${BENCH_KEEP:-0}" = 1 ] && echo "work files kept in $TMP" || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

say() { echo "$*" | tee -a "$OUT"; }
parse() {   # parse FILE: the dnsperf figures into p_KEY
  local k v
  while IFS='=' read -r k v; do printf -v "p_$k" '%s' "$v"; done < <("$PY" "$HELPER" parse-dnsperf "$1")
}
perf_run() {   # perf_run OUT IP ARGS...: one dnsperf run on the load cores
  local out=$1 ip=$2
  shift 2
  timeout -k 5 120 taskset -c "$GCPUS" dnsperf -s "$ip" -p "$PORT" -b 1024 "$@" >"$out" 2>&1
}

: >"$OUT"
"$PY" "$HELPER" zone "$TMP/zone" "$NAMES" 1 86400 >/dev/null || exit 1
bench_nsd_start "$TMP/nsd.pid" "$TMP" "$TMP/zone" "$NET.1" "$PORT" 2 "$GCPUS" || exit 1

declare -A IP BIN
ORDER=()   # the builds' names, as given
i=10
for b in $BUILDS; do
  name=${b%%=*}; BIN[$name]=${b#*=}; IP[$name]=$NET.$i; i=$((i + 1)); ORDER+=("$name")
  bench_rilvo_conf "$TMP/$name/rilvo.conf" "${IP[$name]}" "$PORT" "$TMP/$name" "$NET.1"
  "$PY" "$HELPER" launch "$TMP/$name.pid" "$TMP/$name/log" "${IP[$name]}" "$PORT" h000001.bench.test. 20 1 -- \
    taskset -c "$SCPUS" "${BIN[$name]}" -c "$TMP/$name/rilvo.conf" >/dev/null \
    || { tail -5 "$TMP/$name/log"; echo "$name: not answering"; exit 1; }
  perf_run "$TMP/$name/warm.out" "${IP[$name]}" -d "$TMP/zone/warm.txt" -n 1 -l 120 -T 2 -c 8 -q 100 -t 5
  parse "$TMP/$name/warm.out"
  say "$name (${BIN[$name]}) on ${IP[$name]}: warmed, ${p_completed:-?} of ${p_sent:-?} names answered"
done
say "servers on $SCPUS, dnsperf on $GCPUS; $NAMES names; $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
[ -z "${BENCH_READY_CMD:-}" ] || bash -c "$BENCH_READY_CMD"
say "load average at the start of the measurements: $(cut -d' ' -f1-3 /proc/loadavg)"

hit() {   # hit NAME LABEL ARGS...: one cache-hit run; prints q/s and the thread split
  local name=$1 label=$2 pid
  shift 2
  pid=$(cat "$TMP/$name.pid")
  "$PY" "$HELPER" threads "$pid" >"$TMP/threads.before"
  # dnsperf's CPU use: the waited child's CPU time per wall time (100 = one core).
  TIMEFORMAT=%P
  { time perf_run "$TMP/hit.out" "${IP[$name]}" -d "$TMP/zone/hits.txt" "$@" -l "$HIT_SECONDS" -t 0.5; } \
    2>"$TMP/time.out"
  parse "$TMP/hit.out"
  h_qps=${p_qps%.*}
  h_split="$("$PY" "$HELPER" split "$TMP/threads.before" "${p_runtime:-nan}" "$pid") dnsperf $(tail -1 "$TMP/time.out")"
  h_split=${h_split%.*}
  echo "$label $name: ${h_qps} q/s, lost ${p_lost:-?}, threads $h_split" >>"$TMP/detail.txt"
}

declare -A RUNS
for ((r = 1; r <= ROUNDS; r++)); do
  for name in "${ORDER[@]}"; do
    if [[ " $PHASES " == *" series "* ]]; then
      runs="" splits=""
      for ((k = 1; k <= SERIES; k++)); do
        hit "$name" "round $r series" -T "$GEN" -c $((GEN * 4)) -q 256
        runs+="$h_qps,"; splits+="[$h_split] "
      done
      RUNS[$name]+="$runs"
      say "round $r $name series (-T $GEN -c $((GEN * 4)) -q 256): ${runs%,} q/s;" \
        "median $("$PY" -c "import statistics; print(round(statistics.median([${runs%,}])))")," \
        "slowest $("$PY" -c "r=[${runs%,}]; print(round((1 - min(r) / max(r)) * 100, 1))") % below the fastest;" \
        "threads' CPU % $splits"
    fi
    if [[ " $PHASES " == *" ports "* ]]; then
      line=""
      for c in ${BENCH_PORTS:-1 4 64}; do
        hit "$name" "round $r ports" -T $((c < GEN ? c : GEN)) -c "$c" -q 256
        line+="-c $c $h_qps ($h_split); "
      done
      say "round $r $name ports: $line"
    fi
    if [[ " $PHASES " == *" latency "* ]]; then
      perf_run "$TMP/lat.out" "${IP[$name]}" -d "$TMP/zone/hits.txt" -Q "$LAT_QPS" -l "$LAT_SECONDS" -T 1 -c 4 -q 100 \
        -t 2 -v
      say "round $r $name latency at $LAT_QPS q/s: $("$PY" "$HELPER" latency "$TMP/lat.out")"
    fi
  done
done
if [[ " $PHASES " == *" series "* ]]; then
  for name in "${ORDER[@]}"; do
    say "all series runs of $name: ${RUNS[$name]%,}; median" \
      "$("$PY" -c "import statistics; print(round(statistics.median([${RUNS[$name]%,}])))")"
  done
fi
say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
