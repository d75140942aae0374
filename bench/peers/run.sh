#!/usr/bin/env bash
# Compares rilvo with established caching resolvers and proxies (Unbound,
# dnsmasq, Knot Resolver, PowerDNS Recursor, dnsdist) on this machine. One run:
#   - generates a zone of BENCH_NAMES names (plus BENCH_MISSES names kept for
#     the cache-miss run) under bench.test. and serves it with NSD;
#   - runs the servers one after the other, each as a caching forwarder to
#     that NSD, and measures with dnsperf: start-up, idle and cached memory,
#     cache-hit throughput (raising the load generator's threads until the
#     figure stops rising), a series of back-to-back hot runs with the CPU
#     split over the server's threads, hot runs with 1, 4 and 64 client
#     source ports, TCP with 16 and 256 connections, restart with the cached
#     names, cache misses (every query a new name);
#   - runs all of them at once and measures their latency at a fixed rate in
#     turn, a few rounds;
#   - prints the table and writes it to bench/peers/results.md.
# As root the run happens in a network namespace of its own (only its
# loopback exists), so no server can reach anything else; all traffic goes to
# 127.77.0.0/24; every load run is bounded in time and count; every process
# started here is stopped by its pid on exit. See bench/README.md for the
# figures and the settings (environment below).
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
HELPER="$HERE/bench.py"
# shellcheck source-path=SCRIPTDIR source=../lib/nsd.sh
. "$HERE/../lib/nsd.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/rilvo.sh
. "$HERE/../lib/rilvo.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/unbound.sh
. "$HERE/../lib/unbound.sh"

NAMES=${BENCH_NAMES:-100000}          # names cached and measured
MISSES=${BENCH_MISSES:-50000}         # names kept for the cache-miss run
HIT_SECONDS=${BENCH_HIT_SECONDS:-5}   # length of one cache-hit run
REPEAT=${BENCH_REPEAT:-2}             # runs per load step, the best counts
SERIES=${BENCH_SERIES:-5}             # back-to-back hot runs of the series
LAT_QPS=${BENCH_LAT_QPS:-20000}       # fixed rate of the latency run
LAT_SECONDS=${BENCH_LAT_SECONDS:-10}  # length of one latency run
LAT_ROUNDS=${BENCH_LAT_ROUNDS:-3}     # latency runs per server, taken in turn
BUDGET=${BENCH_BUDGET_SECONDS:-900}   # phases are skipped once this is spent
OUT=${BENCH_OUT:-$HERE/results.md}
SERVERS=${BENCH_SERVERS:-"rilvo unbound dnsmasq kresd pdns dnsdist"}
# Phases run for each server (and the latency rounds at the end).
PHASES=${BENCH_PHASES:-"1core ramp series ports tcp restart cold latency"}
ZONE_TTL=86400
if [ -n "${BENCH_PORT:-}" ]; then PORT=$BENCH_PORT
elif [ "$(id -u)" -eq 0 ]; then PORT=53
else PORT=10053; fi

NSD_IP=127.77.0.1
declare -A IP=([rilvo]=127.77.0.2 [unbound]=127.77.0.3 [dnsmasq]=127.77.0.4 [unbound1]=127.77.0.5
  [dnsmasq0]=127.77.0.6 [rilvo1]=127.77.0.7 [kresd]=127.77.0.8 [pdns]=127.77.0.9 [dnsdist]=127.77.0.10
  [kresd1]=127.77.0.11 [pdns1]=127.77.0.12 [dnsdist1]=127.77.0.13)

has_phase() { [[ " $PHASES " == *" $1 "* ]]; }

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
  local f pid
  trap '' PIPE   # the reader of our output may be gone: stop the servers anyway
  [ -z "$CURRENT_LOAD" ] || stop_pid "$CURRENT_LOAD"
  for f in "$PIDDIR"/*.pid; do
    [ -e "$f" ] || continue
    for pid in $(cat "$f"); do stop_pid "$pid"; done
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

# CPU seconds and RSS (kB) of a server: the sum over its processes.
#   cpu_of PIDS   rss_of PIDS   (PIDS: one or more, space-separated)
cpu_of() { "$PY" "$HELPER" cpu $1; }
rss_of() { "$PY" "$HELPER" rss $1; }
calc() { "$PY" -c "import sys; print(eval(sys.argv[1]))" "$1" 2>/dev/null || echo nan; }

# Processes a server is started as: Knot Resolver runs one single-threaded
# process per core (they share the socket address with SO_REUSEPORT and the
# cache file), every other server one process.
copies_of() { case $1 in kresd) echo "$NSCPU" ;; *) echo 1 ;; esac; }

# Starts a server through the helper, which times it until it answers NAME.
#   start_server TAG IP NAME TIMEOUT COMMAND...   sets START_MS, START_TTL, SPID
# SPID lists the pids of the server's processes.
start_server() {
  local tag=$1 ip=$2 name=$3 wait_s=$4
  shift 4
  local res
  res=$("$PY" "$HELPER" launch "$PIDDIR/$tag.pid" "$TMP/$tag.log" "$ip" "$PORT" "$name" "$wait_s" \
    "$(copies_of "$tag")" -- "$@")
  local rc=$?
  SPID=$(tr '\n' ' ' <"$PIDDIR/$tag.pid" 2>/dev/null || echo "")
  START_MS=${res%% *}
  START_TTL=${res##* }
  return $rc
}

stop_server() {   # stop_server TAG; sets STOP_MS (time until the last process exited)
  local f=$PIDDIR/$1.pid pid
  STOP_MS=nan
  [ -e "$f" ] || return 0
  # The others first, so that the time from the first one's signal on
  # (sent by the helper) covers them all.
  for pid in $(tail -n +2 "$f"); do kill -TERM "$pid" 2>/dev/null; done
  STOP_MS=$("$PY" "$HELPER" wait-exit "$(head -1 "$f")" 60 15) || STOP_MS=nan
  for pid in $(cat "$f"); do
    "$PY" "$HELPER" wait-exit "$pid" 60 >/dev/null || { kill -KILL "$pid" 2>/dev/null; STOP_MS=nan; }
  done
  rm -f "$f"
}

# ---------------------------------------------------------------- set-up

"$ROOT/scripts/deps-bench.sh" >"$TMP/deps.log" 2>&1 || { cat "$TMP/deps.log"; log "installing the benchmark packages failed"; exit 1; }
for tool in nsd unbound dnsmasq kresd pdns_recursor dnsdist dnsperf taskset timeout; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { log "missing: $tool"; exit 1; }
done
export PATH="$PATH:/usr/sbin"

# As root: go on in a network namespace of our own, where only loopback
# exists, so that no server (some of them poll for news or prime their
# caches) can reach beyond this machine. BENCH_NETNS=0 stays outside.
if [ "$(id -u)" -eq 0 ] && [ "${BENCH_NETNS:-1}" = 1 ] && [ -z "${BENCH_IN_NETNS:-}" ]; then
  rm -rf "$TMP"
  trap - EXIT
  exec env BENCH_IN_NETNS=1 unshare --net -- "$0" "$@"
fi
if [ -n "${BENCH_IN_NETNS:-}" ]; then
  ip link set lo up || { log "cannot bring up loopback in the namespace"; exit 1; }
fi

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "generating the zone: $NAMES names + $MISSES for the miss run"
"$PY" "$HELPER" zone "$TMP/zone" "$NAMES" "$MISSES" "$ZONE_TTL" || exit 1

# The cores this run may use (all of the machine's, or those of a taskset
# that the run was started under). The servers run on BENCH_SERVER_CPUS and
# dnsperf on BENCH_GEN_CPUS (a taskset list each); without them both share
# all the cores. The first server core serves the one-core runs, and dnsperf
# then runs on the other cores (or its own).
read -r -a CORES < <("$PY" -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
NCPU=${#CORES[@]}
CPUSET_ALL=$(IFS=,; echo "${CORES[*]}")
SCPUS=${BENCH_SERVER_CPUS:-$CPUSET_ALL}
GCPUS=${BENCH_GEN_CPUS:-}
cpu_count() { "$PY" "$HELPER" cpu-count "$1"; }
NSCPU=$(cpu_count "$SCPUS")
SERVER_CORE=${SCPUS%%[,-]*}
if [ -n "$GCPUS" ]; then
  CPUSET_GEN_1=$GCPUS; GEN_CORES_1=$(cpu_count "$GCPUS"); GEN_CORES=$GEN_CORES_1
elif [ "$NCPU" -gt 1 ]; then
  CPUSET_GEN_1=$(IFS=,; echo "${CORES[*]:1}"); GEN_CORES_1=$((NCPU - 1)); GEN_CORES=$NCPU
else
  CPUSET_GEN_1=$SERVER_CORE; GEN_CORES_1=1; GEN_CORES=1
fi
NSD_SERVERS=$((NCPU >= 8 ? 4 : (NCPU >= 4 ? 2 : 1)))

log "starting NSD on $NSD_IP port $PORT ($NSD_SERVERS server processes)"
bench_nsd_start "$PIDDIR/nsd.pid" "$TMP" "$TMP/zone" "$NSD_IP" "$PORT" "$NSD_SERVERS" || exit 1
log "NSD answers after $BENCH_NSD_MS ms"

# ---------------------------------------------------------------- rilvo binary

RILVO=${RILVO_BIN:-$ROOT/build-rel/rilvo}
# The commit the binary is built from, read now: the tree may move on during the run.
RILVO_COMMIT=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')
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
bench_unbound_conf "$TMP/unbound.conf" "${IP[unbound]}" "$PORT" "$NSCPU" "$TMP" "$NSD_IP"

sed -e "s/^  interface: .*/  interface: ${IP[unbound1]}/" -e 's/^  num-threads: .*/  num-threads: 1/' \
  -e 's/-slabs: .*/-slabs: 1/' -e "s|unbound.pidfile|unbound1.pidfile|" "$TMP/unbound.conf" >"$TMP/unbound1.conf"

# Knot Resolver: forwards everything to the NSD, DNSSEC validation off (no
# trust anchor), without the modules that ask the root or watch the clock;
# one process per core, all on one LMDB cache.
kres_conf() {   # kres_conf INSTANCE
  mkdir -p "$TMP/$1-run" "$TMP/$1-cache"
  cat >"$TMP/$1.conf" <<EOF
net.listen('${IP[$1]}', $PORT, { kind = 'dns' })
trust_anchors.remove('.')
modules.unload('ta_update')
modules.unload('ta_signal_query')
modules.unload('priming')
modules.unload('detect_time_skew')
modules.unload('detect_time_jump')
cache.open(1024 * MB, 'lmdb://$TMP/$1-cache')
policy.add(policy.all(policy.FORWARD('$NSD_IP@$PORT')))
EOF
}
kres_conf kresd; kres_conf kresd1

# PowerDNS Recursor: one thread per core with a socket each (reuseport),
# everything forwarded to the NSD, no DNSSEC, no security poll.
pdns_conf() {   # pdns_conf INSTANCE THREADS
  mkdir -p "$TMP/$1"
  cat >"$TMP/$1/recursor.conf" <<EOF
local-address=${IP[$1]}
local-port=$PORT
allow-from=127.0.0.0/8
threads=$2
pdns-distributes-queries=no
reuseport=yes
forward-zones=.=$NSD_IP:$PORT
dont-query=
dnssec=off
security-poll-suffix=
max-cache-entries=1000000
max-packetcache-entries=1000000
max-tcp-clients=1024
daemon=no
write-pid=no
socket-dir=$TMP/$1
disable-syslog=yes
quiet=yes
loglevel=3
EOF
}
pdns_conf pdns "$NSCPU"; pdns_conf pdns1 1

# dnsdist: a listener thread per core (reusePort), a packet cache large
# enough for every name, the NSD as its only backend, no security poll.
dnsdist_conf() {   # dnsdist_conf INSTANCE LISTENERS
  local i
  {
    echo "setLocal('${IP[$1]}:$PORT', { reusePort = true })"
    for ((i = 1; i < $2; i++)); do echo "addLocal('${IP[$1]}:$PORT', { reusePort = true })"; done
    echo "setACL({ '127.0.0.0/8' })"
    echo "setSecurityPollSuffix('')"
    echo "setMaxTCPClientThreads($2)"
    echo "newServer({ address = '$NSD_IP:$PORT', checkInterval = 60 })"
    echo "pc = newPacketCache($((NAMES + MISSES + 10000)), { maxTTL = 86400, numberOfShards = 16 })"
    echo "getPool(''):setCache(pc)"
  } >"$TMP/$1.conf"
}
dnsdist_conf dnsdist "$NSCPU"; dnsdist_conf dnsdist1 1

# rilvo: the configuration of bench/lib/rilvo.sh.
bench_rilvo_conf "$TMP/rilvo.conf" "${IP[rilvo]}" "$PORT" "$TMP/rilvo-cache" "$NSD_IP"
# The one-core instance: its own address and disk cache.
mkdir -p "$TMP/rilvo1-cache"
sed -e "s/server_ip = .*/server_ip = ${IP[rilvo1]};/" -e "s|rilvo-cache|rilvo1-cache|" "$TMP/rilvo.conf" >"$TMP/rilvo1.conf"

server_cmd() {   # the command line that starts server $1 (on the server cores)
  local cache=$((NAMES + MISSES + 10000)) pin="taskset -c $SCPUS"
  case $1 in
    *1) pin="taskset -c $SERVER_CORE" ;;&   # one-core instances, and on
    dnsmasq0) cache=150 ;;&                 # and on to dnsmasq*
    rilvo|rilvo1) echo "$pin $RILVO -c $TMP/$1.conf" ;;
    unbound|unbound1) echo "$pin unbound -d -c $TMP/$1.conf" ;;
    kresd|kresd1) echo "$pin kresd -n -q -c $TMP/$1.conf $TMP/$1-run" ;;
    pdns|pdns1) echo "$pin pdns_recursor --config-dir=$TMP/$1" ;;
    dnsdist|dnsdist1) echo "$pin dnsdist --supervised --disable-syslog -C $TMP/$1.conf" ;;
    dnsmasq*) echo "$pin dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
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
  local t=1 best=0 bestset="" flat=0 c q desc pid r step bcpu="" stepcpu="" p
  pid=$(tr '\n' ' ' <"$PIDDIR/$inst.pid")
  for p in $pid; do taskset -a -p -c "$scpus" "$p" >/dev/null; done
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
  for p in $pid; do taskset -a -p -c "$SCPUS" "$p" >/dev/null; done
  put "$s" "$key" "$best"
  saturation_note "$s" "$key" "$gcpus" "$scpus" $bcpu
  note "$s $key: best with dnsperf $bestset (server cores $scpus, dnsperf cores ${gcpus:-any}); best of $REPEAT runs per step, up to $maxt dnsperf threads, the ramp stops after two steps without a 5 % rise"
}

# One cache-hit run; sets the p_* figures and logs them with the CPU use of
# the server and of dnsperf (100 % = one core), and in h_split the CPU use
# of the server's busiest threads.
#   hit_run SERVER IP PIDS GEN_CPUS OUTFILE KEY DNSPERF_ARGS...
hit_run() {
  local s=$1 ip=$2 pid=$3 gcpus=$4 out=$5 key=$6 before after scpu gcpu steal
  shift 6
  before=$(cpu_of "$pid")
  steal=$("$PY" "$HELPER" steal "$CPUSET_ALL")
  "$PY" "$HELPER" threads $pid >"$TMP/threads.before"
  # bash's time with %P: CPU of the waited children (dnsperf) per wall time
  TIMEFORMAT=%P
  { time load "$out" "$ip" "$gcpus" -d "$TMP/zone/hits.txt" "$@" -l "$HIT_SECONDS" -t 0.5; } 2>"$TMP/time.out"
  gcpu=$(tail -1 "$TMP/time.out")
  after=$(cpu_of "$pid")
  steal=$(($("$PY" "$HELPER" steal "$CPUSET_ALL") - steal))
  parse_perf "$out"
  h_split=$("$PY" "$HELPER" split "$TMP/threads.before" "$p_runtime" $pid)
  scpu=$(calc "round(($after - $before) / $p_runtime * 100)")
  log "[$s] $key: dnsperf $*: ${p_qps%.*} q/s, lost $p_lost/$p_sent, server CPU ${scpu}% (threads: $h_split), dnsperf CPU ${gcpu%.*}%, steal $steal ms"
  h_scpu=$scpu h_gcpu=${gcpu%.*}
}

# Says when the best step of a ramp had no CPU to spare: dnsperf using 85 %
# of the cores it was given (the figure is then a lower bound of the
# server's), or server and dnsperf together using 85 % of the cores they
# share.
#   saturation_note SERVER KEY GEN_CPUS SERVER_CPUS SERVER_CPU% DNSPERF_CPU%
saturation_note() {
  local s=$1 key=$2 gcpus=$3 scpus=$4 scpu=${5:-0} gcpu=${6:-0} n
  if [ -n "$gcpus" ]; then
    n=$(cpu_count "$gcpus")
    [ "$(calc "$gcpu >= 85 * $n")" != True ] \
      || note "$s $key: dnsperf used ${gcpu}% of its $n core(s): the load generator was saturated, the figure is a lower bound of the server's"
  elif [ "$(calc "$scpu + $gcpu >= 85 * $(cpu_count "$scpus")")" = True ]; then
    note "$s $key: server (${scpu}%) and dnsperf (${gcpu}%) together used all the cores they share: the figure is bound by the machine"
  fi
}

# SERIES back-to-back cache-hit runs with one dnsperf setting: the slowest,
# the median and the fastest, and every run with the CPU split over the
# server's busiest threads (one figure per thread, 100 % = one core): an
# uneven split shows clients spread unevenly over the server's sockets.
#   hot_series SERVER KEY DNSPERF_ARGS...
hot_series() {
  local s=$1 key=$2 pid runs="" splits="" i
  shift 2
  pid=$(tr '\n' ' ' <"$PIDDIR/$s.pid")
  for ((i = 1; i <= SERIES; i++)); do
    hit_run "$s" "${IP[$s]}" "$pid" "$GCPUS" "$TMP/series-$s-$key-$i.out" "$key" "$@"
    runs+="${p_qps%.*},"
    splits+="[$h_split] "
  done
  put "$s" "${key}_min" "$(calc "min([$runs])")"
  put "$s" "${key}_median" "$(calc "__import__('statistics').median([$runs])")"
  put "$s" "${key}_max" "$(calc "max([$runs])")"
  put "$s" "${key}_spread" "$(calc "round((1 - min([$runs]) / max([$runs])) * 100, 1)")"
  note "$s $key: dnsperf $* (server cores $SCPUS, dnsperf cores ${GCPUS:-any}), $SERIES runs of ${HIT_SECONDS}s: ${runs%,} q/s; busiest threads' CPU % per run: $splits"
}

# Cache hits from few and from many client source ports (dnsperf -c), with
# as many dnsperf threads as it has cores (fewer when there are fewer
# clients); the best of REPEAT runs each.
ports_runs() {
  local s=$1 pid c t r best
  pid=$(tr '\n' ' ' <"$PIDDIR/$s.pid")
  for c in 1 4 64; do
    t=$((c < GEN_CORES ? c : GEN_CORES)); best=0
    for ((r = 1; r <= REPEAT; r++)); do
      hit_run "$s" "${IP[$s]}" "$pid" "$GCPUS" "$TMP/ports-$s-$c-$r.out" "hit_c$c" -T "$t" -c "$c" -q 256
      [ "$(calc "$p_qps > $best")" != True ] || best=$p_qps
    done
    put "$s" "hit_c$c" "$best"
  done
}

# Cache hits over TCP with 16 and with 256 connections (dnsperf -m tcp: a
# client is a connection, which it keeps for further queries).
tcp_runs() {
  local s=$1 c out t
  for c in 16 256; do
    t=$((GEN_CORES < 4 ? GEN_CORES : 4))
    out="$TMP/tcp-$s-$c.out"
    load "$out" "${IP[$s]}" "$GCPUS" -m tcp -d "$TMP/zone/hits.txt" -T "$t" -c "$c" -q 512 -l "$HIT_SECONDS" -t 2
    parse_perf "$out"
    put "$s" "tcp_qps_$c" "$p_qps"
    log "[$s] TCP, $c connections: ${p_qps%.*} q/s, lost $p_lost/$p_sent, reconnections $p_reconnect"
    [ "$p_lost" = 0 ] && [ "$p_reconnect" = 0 ] \
      || note "$s TCP $c connections: $p_lost of $p_sent queries lost, $p_reconnect reconnections"
  done
}

# With BENCH_PERF=1: a cache-hit run (all cores, -T 2) under perf record;
# the flat profile goes beside the results as perf-SERVER.txt.
profile() {
  local s=$1 pid
  command -v perf >/dev/null 2>&1 || { log "[$s] perf not installed: no profile"; return; }
  pid=$(head -1 "$PIDDIR/$s.pid")
  perf record -q -F 999 -g -p "$pid" -o "$TMP/perf-$s.data" -- sleep "$HIT_SECONDS" \
    >"$TMP/perf-$s.log" 2>&1 &
  echo $! >"$PIDDIR/perf-$s.pid"
  load "$TMP/perf-load-$s.out" "${IP[$s]}" "$GCPUS" -d "$TMP/zone/hits.txt" -T 2 -c 8 -q 128 \
    -l "$HIT_SECONDS" -t 1
  wait "$(cat "$PIDDIR/perf-$s.pid")"
  rm -f "$PIDDIR/perf-$s.pid"
  timeout 120 perf report -q --stdio --no-children --sort comm,dso,symbol --percent-limit 1 \
    -g none -i "$TMP/perf-$s.data" >"$(dirname "$OUT")/perf-$s.txt" 2>/dev/null
  log "[$s] profile written: $(dirname "$OUT")/perf-$s.txt"
}

# Walks the warm-up file once at a moderate load (every query a miss the
# first time); a second pass fills the gaps of lost queries. Leaves the
# first pass's figures in p_*.
warm() {   # warm SERVER_TAG
  load "$TMP/warm-$1.out" "${IP[$1]}" "$GCPUS" -d "$TMP/zone/warm.txt" -n 1 -l 120 -T 2 -c 8 -q 100 -t 5
  parse_perf "$TMP/warm-$1.out"
  if [ "${p_lost:-0}" != 0 ]; then
    note "$1: $p_lost warm-up queries lost; a second pass fills the gaps"
    load "$TMP/warm2-$1.out" "${IP[$1]}" "$GCPUS" -d "$TMP/zone/warm.txt" -n 1 -l 60 -T 1 -c 4 -q 20 -t 5
    parse_perf "$TMP/warm-$1.out"
  fi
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
  warm "$s"
  put "$s" warm_qps "$p_qps"
  log "[$s] warm-up: ${p_qps%.*} q/s, completed $p_completed/$p_sent, NOERROR $p_noerror"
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
  [ "$s" != kresd ] || note "kresd: $NSCPU process(es) sharing one cache file; its memory is the sum of their RSS (cache pages that several processes touched count once for each)"
  put "$s" mib_per_100k "$(calc "round(($cached - $idle) / 1024 * 100000 / $NAMES, 1)")"

  # Threads and UDP sockets of most servers are fixed at start: their
  # one-core figures come from a one-core instance of their own
  # (one_core_instance, below); dnsmasq is single-threaded.
  [ "$s" != dnsmasq ] || ! has_phase 1core || over_budget \
    || hit_ramp "$s" "$s" hit_qps_1core "$SERVER_CORE" "$CPUSET_GEN_1" "$GEN_CORES_1"
  ! has_phase ramp || over_budget || hit_ramp "$s" "$s" hit_qps_all "$SCPUS" "$GCPUS" "$GEN_CORES"
  ! has_phase series || over_budget || hot_series "$s" hot -T "$GEN_CORES" -c $((GEN_CORES * 4)) -q 256
  ! has_phase ports || over_budget || ports_runs "$s"
  ! has_phase tcp || over_budget || tcp_runs "$s"

  [ "${BENCH_PERF:-0}" != 1 ] || over_budget || profile "$s"

  if has_phase restart; then
    # Restart with the names cached: rilvo writes its disk cache on SIGTERM
    # and reads it back at start; the peers start empty.
    stop_server "$s"; put "$s" save_ms "$STOP_MS"
    if [ "$s" = rilvo ] && [ -f "$TMP/rilvo-cache/rilvo.cache" ]; then
      note "rilvo: disk cache file $(stat -c %s "$TMP/rilvo-cache/rilvo.cache") bytes for $NAMES names"
    fi
    # Knot Resolver's cache file outlives its processes: emptied here so
    # that every server restarts alike, with only the cache it keeps itself.
    [ "$s" != kresd ] || rm -rf "$TMP/kresd-cache"/*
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
  fi

  if has_phase cold && ! over_budget && [ -e "$PIDDIR/$s.pid" ]; then
    load "$TMP/miss-$s.out" "$ip" "$GCPUS" -d "$TMP/zone/miss.txt" -n 1 -l 60 -T 2 -c 8 -q 128 -t 5
    parse_perf "$TMP/miss-$s.out"
    put "$s" miss_qps "$p_qps"
    log "[$s] cache misses: ${p_qps%.*} q/s, completed $p_completed/$p_sent, NOERROR $p_noerror"
    [ "${p_lost:-0}" = 0 ] || note "$s: $p_lost of $p_sent cache-miss queries lost (-q 128, -t 5)"
  fi
  stop_server "$s"
  if has_phase 1core && [ -n "${ONE_CORE[$s]:-}" ]; then
    one_core_instance "${s}1" "$s" "${ONE_CORE[$s]}"
  fi
  put "$s" status ""
}

# How each server's one-core instance is set up (dnsmasq has one thread
# anyway and is pinned as it runs).
declare -A ONE_CORE=([unbound]="an instance with num-threads: 1"
  [rilvo]="an instance started on one core (one UDP receiver)" [kresd]="one process"
  [pdns]="an instance with threads=1" [dnsdist]="an instance with one listener")

# A second instance configured for one core: started, warmed, measured on
# the first server core, stopped.   one_core_instance INSTANCE SERVER WHAT
one_core_instance() {
  local inst=$1 s=$2 what=$3
  over_budget && return
  # shellcheck disable=SC2046
  if ! start_server "$inst" "${IP[$inst]}" h000001.bench.test. 20 $(server_cmd "$inst"); then
    log "[$inst] not answering ($START_MS)"; stop_server "$inst"; return
  fi
  warm "$inst"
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
  local s r running=() n avg p50 p99 p999 mx bad slow runs longest steal
  declare -A avgs p99s p999s
  log ""
  log "=== latency at $LAT_QPS q/s, $LAT_ROUNDS rounds of ${LAT_SECONDS}s per server"
  for s in $SERVERS; do
    [ "$s" != rilvo ] || [ -x "$RILVO" ] || continue
    rm -f "$TMP/rilvo-cache/rilvo.cache"
    [ "$s" != kresd ] || rm -rf "$TMP/kresd-cache"/*
    # shellcheck disable=SC2046
    if ! start_server "$s" "${IP[$s]}" h000001.bench.test. 20 $(server_cmd "$s"); then
      log "[$s] not answering ($START_MS): no latency figures"; stop_server "$s"; continue
    fi
    warm "$s"
    running+=("$s")
  done
  [ -z "${BENCH_READY_CMD:-}" ] || bash -c "$BENCH_READY_CMD"
  for ((r = 1; r <= LAT_ROUNDS; r++)); do
    for s in "${running[@]}"; do
      over_budget && break 2
      steal=$("$PY" "$HELPER" steal "$CPUSET_ALL")
      load "$TMP/lat-$s-$r.out" "${IP[$s]}" "$GCPUS" -d "$TMP/zone/hits.txt" -Q "$LAT_QPS" -l "$LAT_SECONDS" \
        -T 1 -c 4 -q 100 -t 2 -v
      steal=$(($("$PY" "$HELPER" steal "$CPUSET_ALL") - steal))
      read -r n avg p50 p99 p999 mx bad slow runs longest \
        < <("$PY" "$HELPER" latency "$TMP/lat-$s-$r.out" | sed 's/[a-z0-9.]*=//g')
      avgs[$s]+="$avg,"; p99s[$s]+="$p99,"; p999s[$s]+="$p999,"
      log "[$s] latency round $r: $n answers, avg $avg ms, p50 $p50 ms, p99 $p99 ms, p99.9 $p999 ms, max $mx ms, non-NOERROR $bad, $slow answers over 1 ms in $runs runs (longest $longest); steal time on the run's cores $steal ms"
    done
  done
  for s in "${running[@]}"; do
    [ -z "${avgs[$s]:-}" ] || {
      put "$s" lat_avg "$(calc "__import__('statistics').median([${avgs[$s]}])")"
      put "$s" lat_p99 "$(calc "__import__('statistics').median([${p99s[$s]}])")"
      put "$s" lat_p999 "$(calc "__import__('statistics').median([${p999s[$s]}])")"
      note "$s latency: median of the rounds; average ${avgs[$s]%,} ms, p99 ${p99s[$s]%,} ms, p99.9 ${p999s[$s]%,} ms"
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
! has_phase latency || over_budget || latency_rounds
stop_server nsd

# ---------------------------------------------------------------- report

version_of() {   # the version of a peer, as its program prints it
  case $1 in
    unbound) unbound -V 2>/dev/null | sed -n 's/^Version /Unbound /p' ;;
    dnsmasq) dnsmasq -v 2>/dev/null | head -1 | sed 's/ *Copyright.*//' ;;
    kresd) kresd -V 2>/dev/null | head -1 ;;
    pdns) pdns_recursor --version 2>&1 | grep -m1 -o 'PowerDNS Recursor [0-9.]*' ;;
    dnsdist) dnsdist --version 2>/dev/null | head -1 | sed 's/ (.*//' ;;
  esac
}
versions="rilvo $RILVO_COMMIT (Release)"
for s in $SERVERS; do [ "$s" = rilvo ] || versions+="; $(version_of "$s")"; done
cpu_model=$(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -1)
put meta date "$(date -u '+%Y-%m-%d %H:%M UTC')"
put meta machine "$(grep -c ^processor /proc/cpuinfo) cores ($cpu_model), $(free -g | awk '/^Mem/{print $2}') GiB, kernel $(uname -r)"
put meta cores "servers on $NSCPU core(s) ($SCPUS), dnsperf on ${GCPUS:-the same cores}, NSD on the run's cores ($CPUSET_ALL)"
put meta versions "$versions; $(nsd -v 2>&1 | head -1); dnsperf $(dnsperf -h 2>&1 | sed -n 's/^Version //p' | head -1)"
put meta setting "$NAMES names cached, $MISSES for the miss run; all on 127.77.0.0/24 port $PORT; hit runs ${HIT_SECONDS}s each; latency at $LAT_QPS q/s, median of $LAT_ROUNDS rounds of ${LAT_SECONDS}s; upstream NSD with $NSD_SERVERS server processes; phases: $PHASES"
put meta "run time" "${SECONDS}s"
put meta "load average (1, 5, 15 min)" "before the run $LOAD_BEFORE, after it $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine makes the figures noisy)"
"$PY" "$HELPER" report "$RES" "$OUT" $SERVERS
log "written: $OUT"
