#!/usr/bin/env bash
# Installs with apt-get whatever of the given kinds of tools is missing.
#   deps.sh build   compiler, cmake, ninja
#   deps.sh test    build tools plus GoogleTest, pytest, dnspython, dig and the test peers
#   deps.sh fuzz    build tools plus clang with its fuzzer runtime
#   deps.sh deb     build tools plus what the Debian package build needs
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
want() { need+=("$@"); }

have_cmd g++ || want g++
have_cmd cmake || want cmake
have_cmd ninja || want ninja-build
have_cmd pkg-config || want pkg-config
[ -f /usr/include/microhttpd.h ] || want libmicrohttpd-dev
[ -f /usr/include/hiredis/hiredis.h ] || want libhiredis-dev
if [ "${1:-build}" = test ]; then
  [ -f /usr/include/gtest/gtest.h ] || want libgtest-dev
  [ -f /usr/include/benchmark/benchmark.h ] || want libbenchmark-dev
  /usr/bin/python3 -c 'import pytest' 2>/dev/null || want python3-pytest
  /usr/bin/python3 -c 'import dns.message' 2>/dev/null || want python3-dnspython
  have_cmd dig || want dnsutils
  have_cmd kdig || want knot-dnsutils
  have_cmd nsd || want nsd
  have_cmd ip || want iproute2
  have_cmd dnsperf || want dnsperf
  have_cmd clang++ || want clang
  have_cmd go-md2man || want go-md2man
  have_cmd man || want man-db
  have_cmd curl || want curl
  /usr/bin/python3 -c 'import prometheus_client' 2>/dev/null || want python3-prometheus-client
fi
if [ "${1:-build}" = deb ]; then
  have_cmd dpkg-buildpackage || want dpkg-dev
  have_cmd dh || want debhelper
  have_cmd lintian || want lintian
  have_cmd go-md2man || want go-md2man
  have_cmd fakeroot || want fakeroot
  have_cmd redis-server || want redis-server
fi
[ "${1:-build}" = fuzz ] && ! have_cmd clang++ && want clang
install_needed() {
  [ ${#need[@]} -gt 0 ] || return 0
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q || true
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
  need=()
}
install_needed
# The fuzzer runtime is only a recommendation of clang's packages.
if [ "${1:-build}" = fuzz ] && \
   [ ! -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
  want "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
  install_needed
fi
