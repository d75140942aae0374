#!/usr/bin/env bash
# Cache-miss throughput of rilvo beside Unbound, side by side in one run:
# every query asks a name no server has cached yet. An NSD on loopback serves
# BENCH_MISSES names; each server starts with an empty cache, forwards to the
# NSD and is loaded with dnsperf (every name once, the same settings as the
# miss phase of bench/peers/run.sh); BENCH_ROUNDS rounds take the servers in
# turn and the best round of each counts. Run it under taskset to choose the
# cores (the servers, NSD and dnsperf share them, as in bench/peers):
#   taskset -c 0-1 bench/cold_miss.sh
# or, as bench/peers/run.sh, with the servers on BENCH_SERVER_CPUS and dnsperf
# on BENCH_GEN_CPUS (taskset lists; NSD runs on the cores of the run):
#   BENCH_SERVER_CPUS=0-3 BENCH_GEN_CPUS=4,5 taskset -c 0-5 bench/cold_miss.sh
# BENCH_SERVERS="rilvo base unbound" with BENCH_BASE_BIN=<another rilvo>
# compares two builds in the same run.
# With BENCH_PERF=1 rilvo's first round runs under perf record (the run's cores); the flat
# profile is written beside BENCH_OUT as cold-perf.txt (the data as cold-perf.data).
# Traffic goes to $BENCH_NET.0/24 on loopback only; every load run is bounded
# in time and count; every process started here is stopped by its pid.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
HELPER="$HERE/peers/bench.py"
# shellcheck source-path=SCRIPTDIR source=lib/nsd.sh
. "$HERE/lib/nsd.sh"
# shellcheck source-path=SCRIPTDIR source=lib/rilvo.sh
. "$HERE/lib/rilvo.sh"
# shellcheck source-path=SCRIPTDIR source=lib/unbound.sh
. "$HERE/lib/unbound.sh"
export PATH="$PATH:/usr/sbin"

NCPU=$(${BENCH_SERVER_CPUS:+taskset -c "$BENCH_SERVER_CPUS"} nproc)   # the servers' cores
CORES=$("$PY" -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
MISSES=${BENCH_MISSES:-200000}      # names, each asked once per round
ROUNDS=${BENCH_ROUNDS:-3}           # rounds; the best of each server counts
OUTSTANDING=${BENCH_OUTSTANDING:-128}  # queries dnsperf keeps in flight (-q)
SPIN=(); [ -z "${BENCH_SERVER_CPUS:-}" ] || SPIN=(taskset -c "$BENCH_SERVER_CPUS")
GPIN=(); [ -z "${BENCH_GEN_CPUS:-}" ] || GPIN=(taskset -c "$BENCH_GEN_CPUS")
NET=${BENCH_NET:-127.79.0}          # loopback /24 of this run
PORT=${BENCH_PORT:-10053}
SERVERS=${BENCH_SERVERS:-"rilvo unbound"}
RILVO=${RILVO_BIN:-$ROOT/build-rel/rilvo}
OUT=${BENCH_OUT:-/tmp/rilvo-cold-results.txt}
BASE=${BENCH_BASE_BIN:-}            # another rilvo binary to compare (server "base")
declare -A IP=([nsd]=$NET.1 [rilvo]=$NET.2 [unbound]=$NET.3 [base]=$NET.4)

TMP=$(mktemp -d /tmp/rilvo-cold.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do
    kill -0 "$p" 2>/dev/null || continue
    kill -TERM "$p" 2>/dev/null
    "$PY" "$HELPER" wait-exit "$p" 10 >/dev/null || kill -KILL "$p" 2>/dev/null
  done
  [ "${BENCH_KEEP:-0}" = 1 ] && echo "work files kept in $TMP" || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

start() {   # start TAG IP COMMAND...: sets SPID; fails when it does not answer
  local tag=$1 ip=$2
  shift 2
  "$PY" "$HELPER" launch "$TMP/$tag.pid" "$TMP/$tag.log" "$ip" "$PORT" ns.bench.test. 30 1 -- "$@" >/dev/null
  local rc=$?
  SPID=$(cat "$TMP/$tag.pid")
  PIDS+=("$SPID")
  return $rc
}
# CPU seconds (user + system) and context switches of every thread of a process.
usage_of() {
  "$PY" - "$1" <<'PYEOF'
import glob, os, sys
pid = sys.argv[1]
try:
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
except OSError:
    cpu = float("nan")
sw = 0
for st in glob.glob(f"/proc/{pid}/task/*/status"):
    try:
        for line in open(st):
            if "ctxt_switches" in line:
                sw += int(line.split()[1])
    except OSError:
        pass
print(cpu, sw)
PYEOF
}
stop() { kill -TERM "$1" 2>/dev/null; "$PY" "$HELPER" wait-exit "$1" 30 >/dev/null || kill -KILL "$1" 2>/dev/null; }

"$PY" "$HELPER" zone "$TMP/zone" 1 "$MISSES" 86400 >/dev/null || exit 1
bench_nsd_start "$TMP/nsd.pid" "$TMP" "$TMP/zone" "${IP[nsd]}" "$PORT" $((NCPU >= 4 ? 2 : 1))
rc=$?
[ -z "${BENCH_NSD_PID:-}" ] || PIDS+=("$BENCH_NSD_PID")
[ "$rc" = 0 ] || exit 1

bench_unbound_conf "$TMP/unbound.conf" "${IP[unbound]}" "$PORT" "$NCPU" "$TMP" "${IP[nsd]}"
bench_rilvo_conf "$TMP/rilvo.conf" "${IP[rilvo]}" "$PORT" "$TMP/rilvo-cache" "${IP[nsd]}"

declare -A BEST
: >"$OUT"
for ((r = 1; r <= ROUNDS; r++)); do
  for s in $SERVERS; do
    rm -f "$TMP/rilvo-cache/rilvo.cache"
    case $s in
      rilvo) cmd=("$RILVO" -c "$TMP/rilvo.conf") ;;
      base) sed "s/server_ip = .*/server_ip = ${IP[base]};/" "$TMP/rilvo.conf" >"$TMP/base.conf"
        cmd=("$BASE" -c "$TMP/base.conf") ;;
      unbound) cmd=(unbound -d -c "$TMP/unbound.conf") ;;
    esac
    start "$s" "${IP[$s]}" "${SPIN[@]}" "${cmd[@]}" || { echo "$s did not answer"; tail -5 "$TMP/$s.log"; exit 1; }
    perfpid=""
    if [ "${BENCH_PERF:-0}" = 1 ] && [ "$s" = "${BENCH_PERF_SERVER:-rilvo}" ] && [ "$r" = 1 ]; then
      # BENCH_PERF_EVENT=sched:sched_switch shows where the threads sleep.
      perf record -q ${BENCH_PERF_EVENT:+-e "$BENCH_PERF_EVENT"} -F 1999 -g -a -C "$CORES" -o "$TMP/perf.data" \
        -- sleep 4 >/dev/null 2>&1 &
      perfpid=$!
    fi
    read -r cpu0 sw0 < <(usage_of "$SPID")
    timeout -k 5 120 "${GPIN[@]}" dnsperf -s "${IP[$s]}" -p "$PORT" -b 1024 -d "$TMP/zone/miss.txt" -n 1 -l 60 \
      -T 2 -c 8 -q "$OUTSTANDING" -t 5 >"$TMP/miss-$s-$r.out" 2>&1
    read -r cpu1 sw1 < <(usage_of "$SPID")
    [ -z "$perfpid" ] || wait "$perfpid"
    stop "$SPID"
    q=$("$PY" "$HELPER" parse-dnsperf "$TMP/miss-$s-$r.out" | sed -n 's/^qps=//p')
    lost=$("$PY" "$HELPER" parse-dnsperf "$TMP/miss-$s-$r.out" | sed -n 's/^lost=//p')
    done_n=$("$PY" "$HELPER" parse-dnsperf "$TMP/miss-$s-$r.out" | sed -n 's/^completed=//p')
    per=$("$PY" -c "n=max(int('$done_n'),1); print(f'{($cpu1-$cpu0)*1e6/n:.1f} us CPU, {($sw1-$sw0)/n:.2f} switches')")
    lat=$(sed -n 's/^ *Average Latency (s): *\([0-9.]*\).*/\1/p' "$TMP/miss-$s-$r.out")
    echo "round $r $s: ${q%.*} q/s, lost $lost, mean latency ${lat:-?} s; per answered query $per" | tee -a "$OUT"
    [ "$("$PY" -c "print(float('$q') > float('${BEST[$s]:-0}'))")" = True ] && BEST[$s]=$q
  done
done
if [ -f "$TMP/perf.data" ]; then
  perf report -q --stdio --no-children --sort comm,dso,symbol --percent-limit 0.7 -g none -i "$TMP/perf.data" \
    >"$(dirname "$OUT")/cold-perf.txt" 2>/dev/null
  mv "$TMP/perf.data" "$(dirname "$OUT")/cold-perf.data"
  echo "profile: $(dirname "$OUT")/cold-perf.txt, data in cold-perf.data"
fi
line="best on $NCPU cores: rilvo ${BEST[rilvo]:-n/a}, unbound ${BEST[unbound]:-n/a}"
[ -z "${BEST[base]:-}" ] || line+=", base ${BEST[base]}"
[ -z "${BEST[rilvo]:-}" ] || [ -z "${BEST[unbound]:-}" ] \
  || line+=", ratio $("$PY" -c "print(round(${BEST[rilvo]} / ${BEST[unbound]}, 2))")"
echo "$line" | tee -a "$OUT"
