# shellcheck shell=bash
# The configuration rilvo is measured with by the benchmark scripts (sourced):
#
#   bench_rilvo_conf FILE IP PORT CACHE_DIR UPSTREAM_IP
#
# writes FILE: a proxy-only forwarder on IP:PORT to the NSD on
# UPSTREAM_IP:PORT, in the foreground, the disk cache in CACHE_DIR (made
# here), UDP only upstream, perm_cache (kB) large enough that nothing is
# purged, the query-thread budget above the largest number of queries the
# load generator keeps outstanding (256), no status socket, no user change.

bench_rilvo_conf() {
  local file=$1 ip=$2 port=$3 cache=$4 upstream=$5
  mkdir -p "$cache"
  cat >"$file" <<EOC
global {
	server_ip = $ip;
	server_port = $port;
	cache_dir = "$cache";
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
	ip = $upstream;
	port = $port;
	proxy_only = on;
	timeout = 2;
	uptest = none;
}
EOC
}
