#!/usr/bin/env bash
# Compares this tree's server with peer web servers, in one command:
#
#   bench/peers.sh                       build, then 3 runs of the peer benchmark
#   BEFORE_BIN=old/velmorand bench/peers.sh   the same, with a second build in the same runs
#
# It builds the Release tree in build/, then runs the peer benchmark script
# (peers.sh of the shared benchmark, by default ../shared/bench/peers.sh beside
# the project root; PEERS_SH names another copy) RUNS times (3) with nginx,
# lighttpd and this build (and BEFORE_BIN as "velmorand2"), and after each run
# one more scenario of its own: 1000 keep-alive connections to the small file
# on nginx and on each build, p99 latency from wrk.  It prints the median of
# the runs for every server and scenario, then the ratios against the targets:
# close, keepalive, large, dirlist against nginx (higher is better), cgi
# against lighttpd, lat1 and lat1ka against lighttpd (lower is better), and
# the 1000-connection p99 against nginx's (lower is better).
#
# Needs: cmake, a C++ compiler, and what the peer benchmark needs (Debian
# packages nginx lighttpd apache2-utils wrk curl gcc; civetweb and mini-httpd
# only if you add them to SERVERS).  Every run is bounded in time and goes to
# 127.0.0.1 only.  Settings: RUNS, PEERS_SH, BEFORE_BIN, SERVERS, C1000_SECONDS
# (10) and C1000_WARMUP (2), BASE_PORT (18080: the peers listen on +1..+6, the
# 1000-connection runs of the builds on +10), and every setting of the peer
# benchmark (DURATION, SCENARIOS, ...).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${RUNS:-3}
PEERS_SH=${PEERS_SH:-$ROOT/../shared/bench/peers.sh}
BEFORE_BIN=${BEFORE_BIN:-}
C1000_SECONDS=${C1000_SECONDS:-10}
C1000_WARMUP=${C1000_WARMUP:-2}
BASE_PORT=${BASE_PORT:-18080}
UA="User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"

if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
    sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
if ! [ -f "$PEERS_SH" ]; then
    echo "bench/peers.sh: the peer benchmark script is not at $PEERS_SH" >&2
    echo "  (it lives in the shared benchmark beside the project; set PEERS_SH to its peers.sh)" >&2
    exit 2
fi
for tool in cmake wrk nginx; do
    command -v "$tool" >/dev/null || { echo "bench/peers.sh: $tool is not installed" >&2; exit 2; }
done

cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT/build" -j"$(nproc)" >/dev/null
NEW_BIN=$ROOT/build/velmorand

servers="nginx lighttpd velmorand"
[ -n "$BEFORE_BIN" ] && servers="$servers velmorand2"
SERVERS=${SERVERS:-$servers}
OUT=$(mktemp -d "${TMPDIR:-/tmp}/vpeers.XXXXXX")
chmod 755 "$OUT"  # the peers' worker processes read the tree below it
echo "work directory: $OUT" >&2

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# p99 latency in ms of 1000 keep-alive connections on a port, or "err".  A
# first run of the same load warms the server up, as the peer runs do.
p99_of() {  # port label
    local port=$1 report
    timeout $((C1000_SECONDS + 30)) taskset -c "$GEN_CPUS" \
        wrk -t8 -c1000 -d"${C1000_WARMUP}s" -H "$UA" -H "Connection: Keep-Alive" \
        "http://127.0.0.1:$port/small.html" >/dev/null 2>&1 || true
    report=$(timeout $((C1000_SECONDS + 30)) taskset -c "$GEN_CPUS" \
        wrk -t8 -c1000 -d"${C1000_SECONDS}s" --latency -H "$UA" -H "Connection: Keep-Alive" \
        "http://127.0.0.1:$port/small.html" 2>&1) || { echo err; return; }
    echo "$report" >"$OUT/c1000-$2.wrk"
    awk '$1 == "99%" {
        v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
        if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
        printf "%.2f\n", v; found = 1 }
        END { if (!found) print "err" }' <<<"$report"
}

wait_port() {  # port
    local i
    for ((i = 0; i < 100; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

stop_pid() {  # pid
    kill -TERM "$1" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
}

# The 1000-connection scenario, on the tree and configurations the peer run
# left in its work directory.
c1000() {  # work run-number
    local work=$1 run=$2 name bin pid port p99
    for name in $SERVERS; do
        case $name in
            nginx)
                taskset -c "$SRV_CPUS" nginx -p "$work/run/nginx" -c "$work/run/nginx/nginx.conf" \
                    -e "$work/run/nginx/error.log" >/dev/null 2>&1 &
                port=$((BASE_PORT + 1)) ;;
            velmorand | velmorand2)
                bin=$NEW_BIN
                [ "$name" = velmorand2 ] && bin=$BEFORE_BIN
                port=$((BASE_PORT + 10))
                sed -i "s/^SERVER_PORT .*/SERVER_PORT     = \"$port\"/" "$work/site/etc/httpd.cfg"
                (cd "$work/site/bin" && exec taskset -c "$SRV_CPUS" "$bin" >/dev/null 2>&1) &
                ;;
            *) continue ;;
        esac
        pid=$!
        pids+=("$pid")
        if wait_port "$port"; then p99=$(p99_of "$port" "$name-$run"); else p99=err; fi
        stop_pid "$pid"
        printf '%s\t%s\n' "$name" "$p99" >>"$OUT/c1000-$run.tsv"
    done
}

SRV_CPUS=${SRV_CPUS:-0-3}
GEN_CPUS=${GEN_CPUS:-4-$(($(nproc) - 1))}
for ((run = 1; run <= RUNS; run++)); do
    echo "== run $run of $RUNS" >&2
    SERVERS="$SERVERS" SRV_CPUS="$SRV_CPUS" GEN_CPUS="$GEN_CPUS" VELMORAND_BIN="$NEW_BIN" \
        VELMORAND2_BIN="$BEFORE_BIN" BASE_PORT="$BASE_PORT" BENCH_WORK="$OUT/work-$run" REF_SECONDS="${REF_SECONDS:-0}" \
        bash "$PEERS_SH" >"$OUT/peers-$run.log" 2>&1 || true
    [ -f "$OUT/work-$run/results.tsv" ] || { echo "run $run left no results: see $OUT/peers-$run.log" >&2; exit 1; }
    c1000 "$OUT/work-$run" "$run"
done

python3 - "$OUT" "$RUNS" <<'EOF'
import csv, statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
table = {}   # (server, column) -> [values]
columns = []
for r in range(1, runs + 1):
    with open("%s/work-%d/results.tsv" % (out, r)) as f:
        rows = list(csv.reader(f, delimiter="\t"))
    head = rows[0][1:]
    for c in head:
        if c not in columns: columns.append(c)
    for row in rows[1:]:
        for c, v in zip(head, row[1:]):
            table.setdefault((row[0], c), []).append(v)
    with open("%s/c1000-%d.tsv" % (out, r)) as f:
        for server, v in csv.reader(f, delimiter="\t"):
            table.setdefault((server, "c1000_p99_ms"), []).append(v)
columns.append("c1000_p99_ms")
servers = []
for (s, _) in table:
    if s not in servers: servers.append(s)

def median(vals):
    nums = []
    for v in vals:
        try: nums.append(float(v.rstrip("*")))
        except ValueError: pass
    return statistics.median(nums) if nums else None

med = {k: median(v) for k, v in table.items()}
print("Medians of %d runs" % runs)
print("%-12s" % "server" + "".join("%15s" % c for c in columns))
for s in servers:
    cells = []
    for c in columns:
        m = med.get((s, c))
        cells.append("%15s" % ("-" if m is None else ("%.3f" % m if m < 10 else "%.0f" % m)))
    print("%-12s" % s + "".join(cells))

targets = [  # column, reference server, target ratio, higher is better
    ("close_rps", "nginx", 1.0, True), ("keepalive_rps", "nginx", 1.0, True),
    ("large_MBs", "nginx", 1.0, True), ("dirlist_rps", "nginx", 1.0, True),
    ("cgi_rps", "lighttpd", 1.5, True), ("lat1_ms", "lighttpd", 1.0, False),
    ("lat1ka_ms", "lighttpd", 1.0, False), ("c1000_p99_ms", "nginx", 2.0, False),
]
builds = [s for s in ("velmorand", "velmorand2") if s in servers]
print()
print("Ratios of the medians (target: >= for rates, <= for times)")
print("%-15s %-9s %7s" % ("scenario", "vs", "target") + "".join("%12s" % b for b in builds))
for col, ref, target, higher in targets:
    r = med.get((ref, col))
    cells = []
    for b in builds:
        v = med.get((b, col))
        if r is None or v is None or r == 0:
            cells.append("%12s" % "-")
            continue
        ratio = v / r
        met = ratio >= target if higher else ratio <= target
        cells.append("%11.3f%s" % (ratio, " " if met else "!"))
    print("%-15s %-9s %6s%s" % (col, ref, ("%.1f" % target), ">" if higher else "<") + "".join(cells))
print("\n('!' = target not met; velmorand2 is BEFORE_BIN)")
EOF
echo "raw results: $OUT" >&2
