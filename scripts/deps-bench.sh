#!/usr/bin/env bash
# Installs with apt-get what the resolver comparison (bench/peers/run.sh) needs
# when it is missing: the authoritative server that holds the test zone
# (nsd), the peers (unbound, dnsmasq, knot-resolver, pdns-recursor, dnsdist),
# the load generator (dnsperf), and perf when the distribution has it.
# Python 3 is used for small helpers.
#
# The packages are installed with service starts blocked, so that no resolver
# daemon is left listening on port 53 of the machine after the install: the
# benchmark starts every server itself, with its own configuration, on
# loopback addresses only.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ]; }
want() { need+=("$@"); }

have_cmd nsd || want nsd
have_cmd unbound || want unbound
# dnsmasq-base is the program alone, without the system service.
have_cmd dnsmasq || want dnsmasq-base
have_cmd kresd || want knot-resolver
have_cmd pdns_recursor || want pdns-recursor
have_cmd dnsdist || want dnsdist
have_cmd dnsperf || want dnsperf
have_cmd python3 || want python3
have_cmd taskset || want util-linux
have_cmd cmake || want cmake
have_cmd ninja || want ninja-build
have_cmd g++ || want g++

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  $SUDO apt-get update -q || true
  # Block service starts for the duration of the install (policy-rc.d exit
  # 101 = action forbidden); remove the blocker again only if we made it.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  rc=0
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}" || rc=$?
  [ "$made_policy" -eq 0 ] || $SUDO rm -f /usr/sbin/policy-rc.d
  [ "$rc" -eq 0 ] || exit "$rc"
fi

# perf is optional: only used for the optional profile, so a missing package
# is not an error.
if ! have_cmd perf; then
  if apt-cache show linux-perf >/dev/null 2>&1; then
    $SUDO apt-get install -y -q --no-install-recommends linux-perf || true
  fi
fi
exit 0
