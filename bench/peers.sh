#!/usr/bin/env bash
# Compares this tree's server with nginx, lighttpd and h2o on loopback, in one
# command, with nothing from outside the repository but the installed servers
# and load tools:
#
#   bench/peers.sh                                   build, then 3 runs
#   VELMORAND2_BIN=old/velmorand bench/peers.sh      a second build in the same runs
#
# It builds the Release tree in build/ and runs bench/peers.py, which makes
# the served tree and every server's configuration (from bench/peers/) in a
# fresh work directory, starts each server pinned to the server CPUs (4
# workers for nginx and h2o, one per server CPU; no access logs), and measures:
# close, keepalive, large, dirlist (wrk, 50 or 8 connections), cgi (ab, 16 at
# once; lighttpd and the builds), lat1 and lat1ka (one client), c1000 (1000
# keep-alive connections: rate and p99), c5000 (5000 keep-alive clients at
# once: how many are answered, and the p99 and worst time to a client's first
# response), CPU seconds per 100k requests of every server and scenario; then
# a one-CPU pass of the static scenarios; then resident memory fresh, with
# 1000 idle keep-alive clients and 30 s after they left, with the close
# scenario's CPU cost before and after that burst.  It prints the medians of
# the runs and their ratios to the peers against the targets.
#
# This tree's build runs twice: as velmorand under the classic mode, its
# clients saying MSIE (which keeps a classic connection), and as
# velmorand-std under SERVER_HTTP_MODE "standard", its clients saying what an
# ordinary browser says; close, keepalive, large and dirlist of the two are
# then compared side by side (bench/conditional.sh measures what a HEAD, a
# 304 and a 206 cost under the standard mode).
#
# Needs: cmake, a C++ compiler, python3 and the Debian packages nginx lighttpd
# h2o wrk apache2-utils.  Every run is bounded in time and goes to 127.0.0.1
# only.  Settings: RUNS (3), DURATION (3 s a run), WARMUP (1), C5000_SECONDS
# (8), SERVERS, SCENARIOS, SRV_CPUS and GEN_CPUS (the first 4 usable CPUs and
# the rest; SRV_CPUS=0 runs everything on one server CPU), ONE_CPU (1: the
# one-CPU pass), MEMORY (1: the memory pass), BASE_PORT (18180: the servers
# listen on +1..+6), BENCH_WORK (work directory), VELMORAND2_BIN, STANDARD
# (1: velmorand-std too).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
for tool in cmake python3 wrk ab nginx lighttpd h2o taskset; do
    command -v "$tool" >/dev/null || { echo "bench/peers.sh: $tool is not installed" >&2; exit 2; }
done
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT/build" -j"$(nproc)" >/dev/null
ulimit -n 20000 2>/dev/null || true
VELMORAND_BIN=${VELMORAND_BIN:-$ROOT/build/velmorand} exec python3 "$ROOT/bench/peers.py"
