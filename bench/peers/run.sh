#!/usr/bin/env bash
# Compares rilvo with two established caching resolvers, Unbound and dnsmasq,
# on this machine. One run:
#   - generates a zone of BENCH_NAMES names (plus BENCH_MISSES names kept for
#     the cache-miss run) under bench.test. and serves it with NSD;
#   - runs rilvo, Unbound and dnsmasq one after the other, each as a caching
#     forwarder to that NSD, and measures with dnsperf: start-up, idle and
#     cached memory, cache-hit throughput on one core and on all cores
#     (raising the load generator's threads until the figure stops rising),
#     restart with the cached names, cache misses;
#   - runs all three at once and measures their latency at a fixed rate in
#     turn, a few rounds;
#   - prints the table and writes it to bench/peers/results.md.
# All traffic goes to 127.77.0.0/24 (loopback); every load run is bounded in
# time and count; every process started here is stopped by its pid on exit.
# See bench/README.md for the figures and the settings (environment below).
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
HELPER="$HERE/bench.py"

NCPU=$(nproc)
NAMES=${BENCH_NAMES:-100000}          # names cached and measured
MISSES=${BENCH_MISSES:-50000}         # names kept for the cache-miss run
HIT_SECONDS=${BENCH_HIT_SECONDS:-5}   # length of one cache-hit run
REPEAT=${BENCH_REPEAT:-2}             # runs per load step, the best counts
LAT_QPS=${BENCH_LAT_QPS:-5000}        # fixed rate of the latency run
LAT_SECONDS=${BENCH_LAT_SECONDS:-10}  # length of one latency run
LAT_ROUNDS=${BENCH_LAT_ROUNDS:-3}     # latency runs per server, taken in turn
BUDGET=${BENCH_BUDGET_SECONDS:-900}   # phases are skipped once this is spent
OUT=${BENCH_OUT:-$HERE/results.md}
SERVERS=${BENCH_SERVERS:-"rilvo unbound dnsmasq"}
ZONE_TTL=86400
if [ -n "${BENCH_PORT:-}" ]; then PORT=$BENCH_PORT
elif [ "$(id -u)" -eq 0 ]; then PORT=53
else PORT=10053; fi

NSD_IP=127.77.0.1
declare -A IP=([rilvo]=127.77.0.2 [unbound]=127.77.0.3 [dnsmasq]=127.77.0.4 [unbound1]=127.77.0.5 [dnsmasq0]=127.77.0.6 [rilvo1]=127.77.0.7)

TMP=$(mktemp -d /tmp/rilvo-bench.XXXXXX)
PIDDIR=$TMP/pids          # one file per running process that we started
mkdir -p "$PIDDIR"
RES=$TMP/results.tsv
: >"$RES"
CURRENT_LOAD=""            # pid of the dnsperf run in progress

log() { printf '%s\n' "$*"; }
put() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$RES"; }   # server key value
note() { put note - "$*"; log "note: $*"; }

# Stops one process we started: SIGTERM, then SIGKILL after 10 s.
stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  "$PY" "$HELPER" wait-exit "$pid" 10 >/dev/null || kill -KILL "$pid" 2>/dev/null
}

cleanup() {
  local f
  trap '' PIPE   # the reader of our output may be gone: stop the servers anyway
  [ -z "$CURRENT_LOAD" ] || stop_pid "$CURRENT_LOAD"
  for f in "$PIDDIR"/*.pid; do
    [ -e "$f" ] || continue
    stop_pid "$(cat "$f")"
    rm -f "$f"
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then log "work files kept in $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
trap 'exit 141' PIPE

over_budget() { [ "$SECONDS" -ge "$BUDGET" ]; }

# Runs dnsperf against a server, bounded in time; output to $1.
#   load OUTFILE SERVER_IP CPUSET ARGS...   (CPUSET "" = no pinning)
load() {
  local out=$1 ip=$2 cpus=$3
  shift 3
  local pin=()
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  timeout -k 5 300 "${pin[@]}" dnsperf -s "$ip" -p "$PORT" -b 1024 "$@" >"$out" 2>&1 &
  CURRENT_LOAD=$!
  wait "$CURRENT_LOAD"
  CURRENT_LOAD=""
}

# Reads the key=value figures of a dnsperf summary into variables p_KEY.
parse_perf() {
  while IFS='=' read -r k v; do printf -v "p_$k" '%s' "$v"; done < <("$PY" "$HELPER" parse-dnsperf "$1")
}

cpu_of() { "$PY" "$HELPER" cpu "$1"; }
rss_of() { "$PY" "$HELPER" rss "$1"; }
calc() { "$PY" -c "import sys; print(eval(sys.argv[1]))" "$1" 2>/dev/null || echo nan; }

# Starts a server through the helper, which times it until it answers NAME.
#   start_server TAG IP NAME TIMEOUT COMMAND...   sets START_MS, START_TTL, SPID
start_server() {
  local tag=$1 ip=$2 name=$3 wait_s=$4
  shift 4
  local res
  res=$("$PY" "$HELPER" launch "$PIDDIR/$tag.pid" "$TMP/$tag.log" "$ip" "$PORT" "$name" "$wait_s" -- "$@")
  local rc=$?
  SPID=$(cat "$PIDDIR/$tag.pid" 2>/dev/null || echo "")
  START_MS=${res%% *}
  START_TTL=${res##* }
  return $rc
}

stop_server() {   # stop_server TAG; sets STOP_MS (time until exit)
  local f=$PIDDIR/$1.pid pid
  STOP_MS=nan
  [ -e "$f" ] || return 0
  pid=$(cat "$f")
  STOP_MS=$("$PY" "$HELPER" wait-exit "$pid" 60 15) || { kill -KILL "$pid" 2>/dev/null; STOP_MS=nan; }
  rm -f "$f"
}

# ---------------------------------------------------------------- set-up

"$ROOT/scripts/deps-bench.sh" >"$TMP/deps.log" 2>&1 || { cat "$TMP/deps.log"; log "installing the benchmark packages failed"; exit 1; }
for tool in nsd unbound dnsmasq dnsperf taskset timeout; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { log "missing: $tool"; exit 1; }
done
export PATH="$PATH:/usr/sbin"

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "generating the zone: $NAMES names + $MISSES for the miss run"
"$PY" "$HELPER" zone "$TMP/zone" "$NAMES" "$MISSES" "$ZONE_TTL" || exit 1

# Load-generator threads cannot exceed the cores left to them.
# The cores this run may use (all of the machine's, or those of a taskset
# that the run was started under): the first one serves the one-core runs,
# the others carry the load generator then.
read -r -a CORES < <("$PY" -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
SERVER_CORE=${CORES[0]}
CPUSET_ALL=$(IFS=,; echo "${CORES[*]}")
if [ "$NCPU" -gt 1 ]; then
  CPUSET_GEN_1=$(IFS=,; echo "${CORES[*]:1}"); GEN_CORES_1=$((NCPU - 1))
else
  CPUSET_GEN_1=$SERVER_CORE; GEN_CORES_1=1
fi
NSD_SERVERS=$((NCPU >= 8 ? 4 : (NCPU >= 4 ? 2 : 1)))

cat >"$TMP/nsd.conf" <<EOF
server:
  ip-address: $NSD_IP
  port: $PORT
  server-count: $NSD_SERVERS
  reuseport: yes
  username: ""
  chroot: ""
  zonesdir: "$TMP/zone"
  database: ""
  pidfile: "$TMP/nsd.pidfile"
  xfrdfile: "$TMP/xfrd.state"
  zonelistfile: "$TMP/zone.list"
  logfile: "$TMP/nsd.logfile"
  do-ip6: no
  minimal-responses: yes
  hide-version: yes
  verbosity: 0
remote-control:
  control-enable: no
zone:
  name: bench.test.
  zonefile: bench.test.zone
EOF
log "starting NSD on $NSD_IP port $PORT ($NSD_SERVERS server processes)"
if ! start_server nsd "$NSD_IP" h000001.bench.test. 60 nsd -d -c "$TMP/nsd.conf"; then
  cat "$TMP/nsd.log" "$TMP/nsd.logfile" 2>/dev/null
  log "NSD did not answer"; exit 1
fi
log "NSD answers after $START_MS ms"

# ---------------------------------------------------------------- rilvo binary

RILVO=${RILVO_BIN:-$ROOT/build-rel/rilvo}
if [ -z "${RILVO_BIN:-}" ] && [ "${BENCH_BUILD:-1}" = 1 ] && [[ " $SERVERS " == *" rilvo "* ]]; then
  log "building rilvo (Release) in build-rel"
  { [ -f "$ROOT/build-rel/build.ninja" ] \
      || cmake -S "$ROOT" -B "$ROOT/build-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRILVO_TESTS=OFF; } \
    >"$TMP/build.log" 2>&1 && timeout 900 ninja -C "$ROOT/build-rel" rilvo >>"$TMP/build.log" 2>&1 \
    || { tail -20 "$TMP/build.log"; log "rilvo: build failed"; }
fi

# ---------------------------------------------------------------- configurations

# Unbound: one thread per core, caches sized for all the names, forwarding
# everything to the NSD, no DNSSEC validation (iterator module only).
slabs=1; while [ "$slabs" -lt "$NCPU" ]; do slabs=$((slabs * 2)); done
cat >"$TMP/unbound.conf" <<EOF
server:
  interface: ${IP[unbound]}
  port: $PORT
  do-ip6: no
  do-tcp: yes
  access-control: 127.0.0.0/8 allow
  num-threads: $NCPU
  so-reuseport: yes
  msg-cache-size: 256m
  rrset-cache-size: 512m
  msg-cache-slabs: $slabs
  rrset-cache-slabs: $slabs
  infra-cache-slabs: $slabs
  key-cache-slabs: $slabs
  num-queries-per-thread: 4096
  outgoing-range: 8192
  module-config: "iterator"
  do-not-query-localhost: no
  local-zone: "test." nodefault
  username: ""
  chroot: ""
  directory: "$TMP"
  pidfile: "$TMP/unbound.pidfile"
  use-syslog: no
  logfile: ""
  verbosity: 0
  prefetch: no
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: $NSD_IP@$PORT
EOF

sed -e "s/^  interface: .*/  interface: ${IP[unbound1]}/" -e 's/^  num-threads: .*/  num-threads: 1/' \
  -e 's/-slabs: .*/-slabs: 1/' -e "s|unbound.pidfile|unbound1.pidfile|" "$TMP/unbound.conf" >"$TMP/unbound1.conf"

# rilvo: a proxy-only forwarder to the NSD; perm_cache (kB) large enough that
# nothing is purged; query-thread budget raised above the largest number of
# queries the load generator keeps outstanding (256).
mkdir -p "$TMP/rilvo-cache"
cat >"$TMP/rilvo.conf" <<EOF
global {
	server_ip = ${IP[rilvo]};
	server_port = $PORT;
	cache_dir = "$TMP/rilvo-cache";
	query_method = udp_only;
	perm_cache = 262144;
	run_as = "";
	daemon = off;
	status_ctl = off;
	proc_limit = 512;
	procq_limit = 1024;
}
server {
	label = "bench";
	ip = $NSD_IP;
	port = $PORT;
	proxy_only = on;
	timeout = 2;
	uptest = none;
}
EOF
# The one-core instance: its own address and disk cache.
mkdir -p "$TMP/rilvo1-cache"
sed -e "s/server_ip = .*/server_ip = ${IP[rilvo1]};/" -e "s|rilvo-cache|rilvo1-cache|" "$TMP/rilvo.conf" >"$TMP/rilvo1.conf"

server_cmd() {   # the command line that starts server $1
  local cache=$((NAMES + MISSES + 10000))
  case $1 in
    dnsmasq0) cache=150 ;;&   # and on to dnsmasq*
    rilvo) echo "$RILVO -c $TMP/rilvo.conf" ;;
    rilvo1) echo "taskset -c $SERVER_CORE $RILVO -c $TMP/rilvo1.conf" ;;
    unbound) echo "unbound -d -c $TMP/unbound.conf" ;;
    unbound1) echo "unbound -d -c $TMP/unbound1.conf" ;;
    dnsmasq*) echo "dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
      --bind-interfaces --listen-address=${IP[$1]} --port=$PORT \
      --server=$NSD_IP#$PORT --cache-size=$cache \
      --dns-forward-max=1000 --pid-file --log-facility=$TMP/$1.logfile \
      --user=$(id -un) --group=$(id -gn)" ;;
  esac
}

# ---------------------------------------------------------------- phases

# Raises the load generator's threads, clients and outstanding queries until
# the cache-hit figure stops rising by 5 %; records the best figure as KEY.
#   hit_ramp SERVER INSTANCE KEY SERVER_CPUS GEN_CPUS MAX_THREADS
# INSTANCE names the running process (its pid file and address).
hit_ramp() {
  local s=$1 inst=$2 key=$3 scpus=$4 gcpus=$5 maxt=$6 ip=${IP[$2]}
  local t=1 best=0 bestset="" flat=0 c q desc pid r step bcpu="" stepcpu=""
  pid=$(cat "$PIDDIR/$inst.pid")
  taskset -a -p -c "$scpus" "$pid" >/dev/null
  while [ "$t" -le "$maxt" ] && ! over_budget; do
    c=$((t * 4)); q=$((t * 64)); [ "$q" -le 256 ] || q=256
    desc="-T $t -c $c -q $q"
    step=0
    for ((r = 1; r <= REPEAT; r++)); do
      hit_run "$s" "$ip" "$pid" "$gcpus" "$TMP/hit-$s-$key-$t-$r.out" "$key" -T "$t" -c "$c" -q "$q"
      [ "$(calc "$p_qps > $step")" != True ] || { step=$p_qps; stepcpu="$h_scpu $h_gcpu"; }
    done
    # Stop after two steps in a row without a rise of 5 %: one step alone
    # may fall short by noise.
    if [ "$(calc "$step > $best * 1.05")" = True ]; then flat=0; else flat=$((flat + 1)); fi
    [ "$(calc "$step > $best")" != True ] || { best=$step; bestset=$desc; bcpu=$stepcpu; }
    [ "$flat" -lt 2 ] || break
    # Doubling, with the largest number of threads as the last step.
    if [ "$t" -lt "$maxt" ] && [ $((t * 2)) -gt "$maxt" ]; then t=$maxt; else t=$((t * 2)); fi
  done
  taskset -a -p -c "$CPUSET_ALL" "$pid" >/dev/null
  put "$s" "$key" "$best"
  saturation_note "$s" "$key" "$gcpus" $bcpu
  note "$s $key: best with dnsperf $bestset (server cores $scpus, dnsperf cores ${gcpus:-any}); best of $REPEAT runs per step, up to $maxt dnsperf threads, the ramp stops after two steps without a 5 % rise"
}

# One cache-hit run; sets the p_* figures and logs them with the CPU use of
# the server and of dnsperf (100 % = one core).
#   hit_run SERVER IP PID GEN_CPUS OUTFILE KEY DNSPERF_ARGS...
hit_run() {
  local s=$1 ip=$2 pid=$3 gcpus=$4 out=$5 key=$6 before after scpu gcpu
  shift 6
  before=$(cpu_of "$pid")
  # bash's time with %P: CPU of the waited children (dnsperf) per wall time
  TIMEFORMAT=%P
  { time load "$out" "$ip" "$gcpus" -d "$TMP/zone/hits.txt" "$@" -l "$HIT_SECONDS" -t 0.5; } 2>"$TMP/time.out"
  gcpu=$(tail -1 "$TMP/time.out")
  after=$(cpu_of "$pid")
  parse_perf "$out"
  scpu=$(calc "round(($after - $before) / $p_runtime * 100)")
  log "[$s] $key: dnsperf $*: ${p_qps%.*} q/s, lost $p_lost/$p_sent, server CPU ${scpu}%, dnsperf CPU ${gcpu%.*}%"
  h_scpu=$scpu h_gcpu=${gcpu%.*}
}

# Says when the best step of a ramp had no CPU to spare: dnsperf using 85 %
# of the cores it was given (the figure is then a lower bound of the
# server's), or server and dnsperf together using 85 % of all cores.
#   saturation_note SERVER KEY GEN_CPUS SERVER_CPU% DNSPERF_CPU%
saturation_note() {
  local s=$1 key=$2 gcpus=$3 scpu=${4:-0} gcpu=${5:-0} n
  if [ -n "$gcpus" ]; then
    n=$(tr ',' '\n' <<<"$gcpus" | wc -l)
    [ "$(calc "$gcpu >= 85 * $n")" != True ] \
      || note "$s $key: dnsperf used ${gcpu}% of its $n core(s): the load generator was saturated, the figure is a lower bound of the server's"
  elif [ "$(calc "$scpu + $gcpu >= 85 * $NCPU")" = True ]; then
    note "$s $key: server (${scpu}%) and dnsperf (${gcpu}%) together used all $NCPU cores: the figure is bound by the machine"
  fi
}

# With BENCH_PERF=1: a cache-hit run (all cores, -T 2) under perf record;
# the flat profile goes beside the results as perf-SERVER.txt.
profile() {
  local s=$1 pid
  command -v perf >/dev/null 2>&1 || { log "[$s] perf not installed: no profile"; return; }
  pid=$(cat "$PIDDIR/$s.pid")
  perf record -q -F 999 -g -p "$pid" -o "$TMP/perf-$s.data" -- sleep "$HIT_SECONDS" \
    >"$TMP/perf-$s.log" 2>&1 &
  echo $! >"$PIDDIR/perf-$s.pid"
  load "$TMP/perf-load-$s.out" "${IP[$s]}" "" -d "$TMP/zone/hits.txt" -T 2 -c 8 -q 128 \
    -l "$HIT_SECONDS" -t 1
  wait "$(cat "$PIDDIR/perf-$s.pid")"
  rm -f "$PIDDIR/perf-$s.pid"
  timeout 120 perf report -q --stdio --no-children --sort comm,dso,symbol --percent-limit 1 \
    -g none -i "$TMP/perf-$s.data" >"$(dirname "$OUT")/perf-$s.txt" 2>/dev/null
  log "[$s] profile written: $(dirname "$OUT")/perf-$s.txt"
}

measure_server() {
  local s=$1 ip=${IP[$1]} idle cached
  log ""
  log "=== $s on $ip port $PORT"
  over_budget && { put "$s" status "skipped: time budget spent"; return; }
  rm -f "$TMP/rilvo-cache/rilvo.cache"
  # shellcheck disable=SC2046
  if ! start_server "$s" "$ip" h000001.bench.test. 20 $(server_cmd "$s"); then
    log "$s: not answering ($START_MS)"; tail -5 "$TMP/$s.log" 2>/dev/null
    put "$s" status "not answering"
    stop_server "$s"
    return
  fi
  put "$s" start_ms "$START_MS"
  log "[$s] answers $START_MS ms after its start"
  sleep 0.5
  idle=$(rss_of "$SPID"); put "$s" rss_idle_kb "$idle"

  # Warm the cache: every name once, at a moderate load.
  load "$TMP/warm-$s.out" "$ip" "" -d "$TMP/zone/warm.txt" -n 1 -l 120 -T 2 -c 8 -q 100 -t 5
  parse_perf "$TMP/warm-$s.out"
  put "$s" warm_qps "$p_qps"
  log "[$s] warm-up: ${p_qps%.*} q/s, completed $p_completed/$p_sent, NOERROR $p_noerror"
  if [ "${p_lost:-0}" != 0 ]; then
    note "$s: $p_lost warm-up queries lost; a second pass fills the gaps"
    load "$TMP/warm2-$s.out" "$ip" "" -d "$TMP/zone/warm.txt" -n 1 -l 60 -T 1 -c 4 -q 20 -t 5
  fi
  sleep 1
  cached=$(rss_of "$SPID"); put "$s" rss_cached_kb "$cached"
  log "[$s] RSS idle $idle kB, with $NAMES names $cached kB"
  if [ "$s" = dnsmasq ]; then
    # dnsmasq allocates its whole cache at start: the growth per name is
    # taken against an instance with a 150-entry cache.
    local base
    # shellcheck disable=SC2046
    start_server dnsmasq0 "${IP[dnsmasq0]}" h000001.bench.test. 20 $(server_cmd dnsmasq0) \
      && base=$(rss_of "$SPID") || base=nan
    stop_server dnsmasq0
    idle=$base
    note "dnsmasq allocates its whole cache (--cache-size $((NAMES + MISSES + 10000)) entries) at start: its idle RSS already holds it; memory per name is taken against a 150-entry instance ($base kB)"
  fi
  put "$s" bytes_per_name "$(calc "round(($cached - $idle) * 1024 / $NAMES)")"

  # Unbound's threads and rilvo's UDP receivers are fixed at start: their
  # one-core figures come from a one-core instance of their own
  # (one_core_instance, below).
  [ "$s" = unbound ] || [ "$s" = rilvo ] || over_budget || hit_ramp "$s" "$s" hit_qps_1core "$SERVER_CORE" "$CPUSET_GEN_1" "$GEN_CORES_1"
  over_budget || hit_ramp "$s" "$s" hit_qps_all "$CPUSET_ALL" "" "$NCPU"

  [ "${BENCH_PERF:-0}" != 1 ] || over_budget || profile "$s"


  # Restart with the names cached: rilvo writes its disk cache on SIGTERM
  # and reads it back at start; the peers start empty.
  stop_server "$s"; put "$s" save_ms "$STOP_MS"
  if [ "$s" = rilvo ] && [ -f "$TMP/rilvo-cache/rilvo.cache" ]; then
    note "rilvo: disk cache file $(stat -c %s "$TMP/rilvo-cache/rilvo.cache") bytes for $NAMES names"
  fi
  # shellcheck disable=SC2046
  if start_server "$s" "$ip" "h$(printf %06d $((NAMES / 2))).bench.test." 60 $(server_cmd "$s"); then
    put "$s" restart_ms "$START_MS"
    local answered fromcache asked
    read -r answered fromcache asked < <("$PY" "$HELPER" restored "$ip" "$PORT" "$TMP/zone/hits.txt" 1000 "$ZONE_TTL")
    put "$s" restored_pct "$(calc "round($fromcache * 100 / $asked, 1)")"
    log "[$s] restart answers after $START_MS ms (first answer TTL $START_TTL); $fromcache of $asked sampled names answered from cache, $answered answered"
    [ "$(calc "$START_TTL >= $ZONE_TTL - 10")" != True ] || note "$s: the first answer after the restart came from the upstream (full TTL): no cache kept over the restart"
    put "$s" rss_restored_kb "$(rss_of "$SPID")"
  else
    log "[$s] no answer after the restart ($START_MS)"
  fi

  if ! over_budget && [ -e "$PIDDIR/$s.pid" ]; then
    load "$TMP/miss-$s.out" "$ip" "" -d "$TMP/zone/miss.txt" -n 1 -l 60 -T 2 -c 8 -q 128 -t 5
    parse_perf "$TMP/miss-$s.out"
    put "$s" miss_qps "$p_qps"
    log "[$s] cache misses: ${p_qps%.*} q/s, completed $p_completed/$p_sent, NOERROR $p_noerror"
    [ "${p_lost:-0}" = 0 ] || note "$s: $p_lost of $p_sent cache-miss queries lost (-q 128, -t 5)"
  fi
  stop_server "$s"
  [ "$s" != unbound ] || one_core_instance unbound1 unbound "an instance with num-threads: 1"
  [ "$s" != rilvo ] || one_core_instance rilvo1 rilvo "an instance started on core $SERVER_CORE (one UDP receiver)"
  put "$s" status ""
}

# A second instance configured for one core: started, warmed, measured on
# core 0, stopped.   one_core_instance INSTANCE SERVER WHAT
one_core_instance() {
  local inst=$1 s=$2 what=$3
  over_budget && return
  # shellcheck disable=SC2046
  if ! start_server "$inst" "${IP[$inst]}" h000001.bench.test. 20 $(server_cmd "$inst"); then
    log "[$inst] not answering ($START_MS)"; stop_server "$inst"; return
  fi
  load "$TMP/warm-$inst.out" "${IP[$inst]}" "" -d "$TMP/zone/warm.txt" -n 1 -l 120 -T 2 -c 8 -q 100 -t 5
  hit_ramp "$s" "$inst" hit_qps_1core "$SERVER_CORE" "$CPUSET_GEN_1" "$GEN_CORES_1"
  stop_server "$inst"
  note "$s hit_qps_1core: measured on $what"
}

# Latency at a fixed rate, in rounds: every server runs at once (idle but
# for the one measured), warmed with all the names, and each round measures
# them in turn, so that a change of the machine's load during the run
# reaches every server alike. A server's figures are the medians of its
# rounds.
latency_rounds() {
  local s r running=() n avg p50 p99 mx bad
  declare -A avgs p99s
  log ""
  log "=== latency at $LAT_QPS q/s, $LAT_ROUNDS rounds of ${LAT_SECONDS}s per server"
  for s in $SERVERS; do
    [ "$s" != rilvo ] || [ -x "$RILVO" ] || continue
    rm -f "$TMP/rilvo-cache/rilvo.cache"
    # shellcheck disable=SC2046
    if ! start_server "$s" "${IP[$s]}" h000001.bench.test. 20 $(server_cmd "$s"); then
      log "[$s] not answering ($START_MS): no latency figures"; stop_server "$s"; continue
    fi
    load "$TMP/lat-warm-$s.out" "${IP[$s]}" "" -d "$TMP/zone/warm.txt" -n 1 -l 120 -T 2 -c 8 -q 100 -t 5
    running+=("$s")
  done
  for ((r = 1; r <= LAT_ROUNDS; r++)); do
    for s in "${running[@]}"; do
      over_budget && break 2
      load "$TMP/lat-$s-$r.out" "${IP[$s]}" "" -d "$TMP/zone/hits.txt" -Q "$LAT_QPS" -l "$LAT_SECONDS" \
        -T 1 -c 4 -q 100 -t 2 -v
      read -r n avg p50 p99 mx bad < <("$PY" "$HELPER" latency "$TMP/lat-$s-$r.out" | sed 's/[a-z0-9]*=//g')
      avgs[$s]+="$avg,"; p99s[$s]+="$p99,"
      log "[$s] latency round $r: $n answers, avg $avg ms, p50 $p50 ms, p99 $p99 ms, max $mx ms, non-NOERROR $bad"
    done
  done
  for s in "${running[@]}"; do
    [ -z "${avgs[$s]:-}" ] || {
      put "$s" lat_avg "$(calc "__import__('statistics').median([${avgs[$s]}])")"
      put "$s" lat_p99 "$(calc "__import__('statistics').median([${p99s[$s]}])")"
      note "$s latency: median of the rounds; average ${avgs[$s]%,} ms, p99 ${p99s[$s]%,} ms"
    }
    stop_server "$s"
  done
}

for s in $SERVERS; do
  if [ "$s" = rilvo ] && [ ! -x "$RILVO" ]; then
    log "rilvo: not answering (no binary at $RILVO)"; put rilvo status "not answering (not built)"; continue
  fi
  measure_server "$s"
done
over_budget || latency_rounds
stop_server nsd

# ---------------------------------------------------------------- report

cpu_model=$(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -1)
put meta date "$(date -u '+%Y-%m-%d %H:%M UTC')"
put meta machine "$NCPU cores used ($cpu_model; $(grep -c ^processor /proc/cpuinfo) on the machine), $(free -g | awk '/^Mem/{print $2}') GiB, kernel $(uname -r)"
put meta versions "rilvo $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?') (Release); $(unbound -V 2>/dev/null | sed -n 's/^Version /Unbound /p'); $(dnsmasq -v 2>/dev/null | head -1 | sed 's/ *Copyright.*//'); $(nsd -v 2>&1 | head -1); dnsperf $(dnsperf -h 2>&1 | sed -n 's/^Version //p' | head -1)"
put meta setting "$NAMES names cached, $MISSES for the miss run; all on 127.77.0.0/24 port $PORT; hit runs ${HIT_SECONDS}s each; latency at $LAT_QPS q/s, median of $LAT_ROUNDS rounds of ${LAT_SECONDS}s; upstream NSD with $NSD_SERVERS server processes"
put meta "run time" "${SECONDS}s"
put meta "load average (1, 5, 15 min)" "before the run $LOAD_BEFORE, after it $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine makes the figures noisy)"
"$PY" "$HELPER" report "$RES" "$OUT"
log "written: $OUT"
