#!/usr/bin/env bash
# What an index page costs under each SERVER_HTTP_MODE: the classic page
# (directory order, asked for with the MSIE User-Agent and Keep-Alive, the
# one client classic keeps) against the readable page of "standard" (sorted,
# asked for with an ordinary browser User-Agent), for directories of 200,
# 4096 and 100000 entries.  Prints, per mode and size, the page's bytes, the
# median requests a second of RUNS wrk runs (8 keep-alive connections,
# DURATION s each), the server's CPU time per request over those runs, and
# its peak resident memory afterwards.
#
#   bench/indexpages.sh
#
# Needs the Release build in build/ (./test.sh makes it), wrk and curl.
# Settings: RUNS (3), DURATION (3), SIZES ("200 4096 100000"), SRV_CPUS
# (6-9) and GEN_CPUS (10-13), PORT (23480; the servers take PORT+1 and
# PORT+2).  Loopback only; each server is ended by its PID.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${VELMORAND_BIN:-$ROOT/build/velmorand}
RUNS=${RUNS:-3}
DURATION=${DURATION:-3}
SIZES=${SIZES:-200 4096 100000}
SRV_CPUS=${SRV_CPUS:-6-9}
GEN_CPUS=${GEN_CPUS:-10-13}
PORT=${PORT:-23480}
for tool in wrk curl taskset; do
    command -v "$tool" >/dev/null || { echo "bench/indexpages.sh: $tool is not installed" >&2; exit 2; }
done
[ -x "$BIN" ] || { echo "bench/indexpages.sh: no $BIN; run ./test.sh first" >&2; exit 2; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

MSIE=(-H "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)" -H "Connection: Keep-Alive")
BROWSER=(-H "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36")

# One tree for both servers: htdocs/d<size>/ with names in no order.
mkdir -p "$WORK/htdocs"
for size in $SIZES; do
    dir="$WORK/htdocs/d$size"
    mkdir "$dir"
    (cd "$dir" && seq 1 "$size" | awk '{ printf "entry-%08x-%d.txt\n", ($1 * 2654435761) % 4294967296, $1 }' |
        xargs touch)
done

start() {  # mode port: starts a server on the shared tree, its PID in PIDS
    local base="$WORK/$1"
    mkdir -p "$base/bin" "$base/etc" "$base/cgi-bin"
    ln -s "$WORK/htdocs" "$base/htdocs"
    printf 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_HTTP_MODE = "%s"\n' "$2" "$1" \
        >"$base/etc/httpd.cfg"
    (cd "$base/bin" && exec taskset -c "$SRV_CPUS" "$BIN" >/dev/null 2>&1) &
    PIDS+=($!)
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$2/" && return 0
        sleep 0.1
    done
    echo "bench/indexpages.sh: the $1 server did not start" >&2
    exit 1
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cputicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user and system, in clock ticks

start classic $((PORT + 1))
start standard $((PORT + 2))
HZ=$(getconf CLK_TCK)
printf '%-9s %8s %10s %10s %14s\n' mode entries page_B req/s cpu_ms/request
for size in $SIZES; do
    for mode in classic standard; do
        if [ "$mode" = classic ]; then
            i=0 port=$((PORT + 1)) headers=("${MSIE[@]}")
        else
            i=1 port=$((PORT + 2)) headers=("${BROWSER[@]}")
        fi
        url="http://127.0.0.1:$port/d$size/"
        bytes=$(curl -s "${headers[@]}" "$url" | wc -c)
        : >"$WORK/runs"
        before=$(cputicks "${PIDS[$i]}")
        for _ in $(seq "$RUNS"); do
            taskset -c "$GEN_CPUS" wrk -t2 -c8 -d"${DURATION}s" "${headers[@]}" "$url" |
                awk '/requests in/ { n = $1 } /^Requests\/sec/ { print $2, n }' >>"$WORK/runs"
        done
        ticks=$(($(cputicks "${PIDS[$i]}") - before))
        rps=$(awk '{ print $1 }' "$WORK/runs" | median)
        cpu=$(awk -v t="$ticks" -v hz="$HZ" '{ n += $2 } END { printf "%.3f", n ? t * 1000 / hz / n : 0 }' "$WORK/runs")
        printf '%-9s %8d %10d %10s %14s\n' "$mode" "$size" "$bytes" "$rps" "$cpu"
    done
done
for i in 0 1; do
    mode=$([ $i = 0 ] && echo classic || echo standard)
    echo "$mode peak resident memory: $(awk '/^VmHWM/ { print $2, $3 }' "/proc/${PIDS[$i]}/status")"
done
