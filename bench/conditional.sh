#!/usr/bin/env bash
# What a HEAD, a 304 and a 206 cost next to a plain GET of the same file under
# SERVER_HTTP_MODE = "standard", on loopback, in one command:
#
#   bench/conditional.sh
#
# Builds the Release tree in build/, serves a fresh tree holding one file of
# SIZE bytes (65536) from a temporary directory, and runs wrk against it for
# each request: GET, HEAD, GET with If-None-Match of the file's tag (304),
# GET with If-Modified-Since of its date (304), and GET of one range of
# RANGE bytes (4096) from its middle (206).  Each over CONNS keep-alive
# connections (8) for DURATION seconds (3), RUNS times (3), the server pinned
# to SRV_CPUS (0-3) and ab to GEN_CPUS (4-5); it prints the median requests
# a second of each and its ratio to the plain GET.  ab, since wrk waits for
# a HEAD's body.  Port: PORT (18190).  Needs cmake, a C++ compiler, curl and
# ab (apache2-utils).  Bounded in time, 127.0.0.1 only.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
for tool in cmake curl ab taskset; do
    command -v "$tool" >/dev/null || { echo "bench/conditional.sh: $tool is not installed" >&2; exit 2; }
done
RUNS=${RUNS:-3} DURATION=${DURATION:-3} CONNS=${CONNS:-8} SIZE=${SIZE:-65536} RANGE=${RANGE:-4096}
SRV_CPUS=${SRV_CPUS:-0-3} GEN_CPUS=${GEN_CPUS:-4-5} PORT=${PORT:-18190}
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT/build" -j"$(nproc)" >/dev/null

work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{bin,cgi-bin,etc,htdocs}
head -c "$SIZE" /dev/urandom >"$work/htdocs/file.bin"
touch -d '2010-01-04 07:11:13 UTC' "$work/htdocs/file.bin"
cat >"$work/etc/httpd.cfg" <<EOF
SERVER_HOSTNAME  = "127.0.0.1"
SERVER_PORT      = "$PORT"
SERVER_LOGLEVEL  = "0"
SERVER_MAXCONN   = "100"
SERVER_HTTP_MODE = "standard"
EOF
(cd "$work/bin" && exec taskset -c "$SRV_CPUS" "$ROOT/build/velmorand" >/dev/null 2>&1) &
server=$!
url=http://127.0.0.1:$PORT/file.bin
for _ in $(seq 100); do curl -s -o /dev/null "$url" && break; sleep 0.1; done
head=$(curl -s -D - -o /dev/null --max-time 5 "$url" | tr -d '\r')
etag=$(sed -n 's/^ETag: //p' <<<"$head")
date=$(sed -n 's/^Last-Modified: //p' <<<"$head")
[ -n "$etag" ] || { echo "bench/conditional.sh: the file came without an ETag: $head" >&2; exit 1; }
first=$(((SIZE - RANGE) / 2))

# Requests a second of one run of ab with the arguments given.
rps() {
    taskset -c "$GEN_CPUS" ab -q -k -c "$CONNS" -t "$DURATION" -n 100000000 "$@" "$url" 2>/dev/null |
        awk '/^Requests per second:/ {print $4}'
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
declare -A result
names=(GET HEAD "304 (If-None-Match)" "304 (If-Modified-Since)" "206 (${RANGE} bytes)")
for name in "${names[@]}"; do
    case $name in
        GET) args=() ;;
        HEAD) args=(-i) ;;
        "304 (If-None-Match)") args=(-H "If-None-Match: $etag") ;;
        "304 (If-Modified-Since)") args=(-H "If-Modified-Since: $date") ;;
        206*) args=(-H "Range: bytes=$first-$((first + RANGE - 1))") ;;
    esac
    runs=()
    for _ in $(seq "$RUNS"); do runs+=("$(rps "${args[@]}")"); done
    result[$name]=$(printf '%s\n' "${runs[@]}" | median)
done
printf '%-26s %14s %10s\n' request "requests/s" "vs GET"
for name in "${names[@]}"; do
    printf '%-26s %14.0f %9.2fx\n' "$name" "${result[$name]}" \
        "$(awk -v a="${result[$name]}" -v b="${result[GET]}" 'BEGIN {print a / b}')"
done
echo "($RUNS runs of ${DURATION} s, $CONNS keep-alive connections, a file of $SIZE bytes; medians)"
