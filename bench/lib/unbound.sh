# shellcheck shell=bash
# The configuration Unbound is measured with by the benchmark scripts (sourced):
#
#   bench_unbound_conf FILE IP PORT THREADS DIR UPSTREAM_IP
#
# writes FILE: a caching forwarder on IP:PORT to the NSD on UPSTREAM_IP:PORT,
# THREADS threads (cache slabs the next power of two), caches sized for all
# the names, no DNSSEC validation (iterator module only), no prefetch, its pid
# file in DIR, no remote control, no user change.

bench_unbound_conf() {
  local file=$1 ip=$2 port=$3 threads=$4 dir=$5 upstream=$6 slabs=1
  while [ "$slabs" -lt "$threads" ]; do slabs=$((slabs * 2)); done
  cat >"$file" <<EOC
server:
  interface: $ip
  port: $port
  do-ip6: no
  do-tcp: yes
  access-control: 127.0.0.0/8 allow
  num-threads: $threads
  so-reuseport: yes
  msg-cache-size: 256m
  rrset-cache-size: 512m
  msg-cache-slabs: $slabs
  rrset-cache-slabs: $slabs
  infra-cache-slabs: $slabs
  key-cache-slabs: $slabs
  num-queries-per-thread: 4096
  outgoing-range: 8192
  incoming-num-tcp: 512
  module-config: "iterator"
  do-not-query-localhost: no
  local-zone: "test." nodefault
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: "$dir/unbound.pidfile"
  use-syslog: no
  logfile: ""
  verbosity: 0
  prefetch: no
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: $upstream@$port
EOC
}
