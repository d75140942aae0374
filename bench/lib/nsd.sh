# shellcheck shell=bash disable=SC2034
# The NSD that serves the benchmark zone (bench.test., written by
# bench/peers/bench.py zone) to the servers under test. Sourced by the
# benchmark scripts; needs PY (the Python interpreter) and HELPER (the path of
# bench/peers/bench.py) to be set.
#
#   bench_nsd_start PIDFILE WORKDIR ZONEDIR IP PORT SERVERS [CPUS]
#
# writes WORKDIR/nsd.conf (the zone from ZONEDIR, IP:PORT, SERVERS server
# processes, minimal responses, no remote control, everything it writes in
# WORKDIR), points the zone's name server record at IP, starts `nsd -d`
# (pinned to the taskset list CPUS when given) and waits up to 60 s until it
# answers h000001.bench.test. The pid goes to PIDFILE and into
# BENCH_NSD_PID, the start time in ms into BENCH_NSD_MS; output goes to
# WORKDIR/nsd.log. Returns 1 after printing the log when NSD did not answer
# (its pid, when it runs, is left for the caller to stop).

bench_nsd_start() {
  local pidfile=$1 work=$2 zone=$3 ip=$4 port=$5 servers=$6 cpus=${7:-} pin=() res rc
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  sed -i "s/^ns IN A .*/ns IN A $ip/" "$zone/bench.test.zone"
  cat >"$work/nsd.conf" <<EOF
server:
  ip-address: $ip
  port: $port
  server-count: $servers
  reuseport: yes
  username: ""
  chroot: ""
  zonesdir: "$zone"
  database: ""
  pidfile: "$work/nsd.pidfile"
  xfrdfile: "$work/xfrd.state"
  zonelistfile: "$work/zone.list"
  logfile: "$work/nsd.logfile"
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
  res=$("$PY" "$HELPER" launch "$pidfile" "$work/nsd.log" "$ip" "$port" h000001.bench.test. 60 1 -- \
    "${pin[@]}" nsd -d -c "$work/nsd.conf")
  rc=$?
  BENCH_NSD_PID=$(head -1 "$pidfile" 2>/dev/null)
  BENCH_NSD_MS=${res%% *}
  if [ "$rc" != 0 ]; then
    cat "$work/nsd.log" "$work/nsd.logfile" 2>/dev/null
    echo "NSD did not answer on $ip port $port ($res)"
    return 1
  fi
}
