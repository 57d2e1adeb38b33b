#!/usr/bin/env bash
# Prints what a request on a persistent connection costs under each HTTP
# mode, against a temporary site tree on loopback: the rate of wrk with one
# connection and with 32, and the server's CPU time per request (user and
# system, from /proc), for a small file and for a 400-entry index page that
# goes chunked to HTTP/1.1 under the standard mode.  Classic keeps only an
# MSIE client's connection; standard keeps an ordinary client's.  Needs wrk.
#   bench/keepalive.sh [seconds-per-run]   (default 5)
# SERVER_CPUS and CLIENT_CPUS (taskset lists, default 6-9 and 10-13) keep
# the server and wrk apart.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
server_cpus=${SERVER_CPUS:-6-9}
client_cpus=${CLIENT_CPUS:-10-13}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j8 >/dev/null

tree=$(mktemp -d)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tree"; }
trap cleanup EXIT
mkdir -p "$tree"/{bin,cgi-bin,etc,htdocs/many}
head -c 512 /dev/urandom > "$tree/htdocs/small.bin"
for i in $(seq -w 1 400); do : > "$tree/htdocs/many/entry-$i-$(printf 'x%.0s' $(seq 120)).txt"; done
ticks=$(getconf CLK_TCK)

start() {  # mode
  [[ -n "$pid" ]] && kill "$pid" && wait "$pid" 2>/dev/null || true
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_LOGLEVEL = "0"\nSERVER_MAXCONN = "200"\nSERVER_HTTP_MODE = "%s"\n' \
    "$port" "$1" > "$tree/etc/httpd.cfg"
  (cd "$tree/bin" && exec taskset -c "$server_cpus" "$OLDPWD/build/velmorand" >/dev/null) &
  pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/small.bin" && break; sleep 0.1; done
}

cputicks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

run() {  # label, connections, path, extra wrk args...
  local label=$1 conns=$2 path=$3; shift 3
  local before after out rate total
  before=$(cputicks)
  out=$(taskset -c "$client_cpus" wrk -t1 -c"$conns" -d"${secs}s" "$@" "http://127.0.0.1:$port$path")
  after=$(cputicks)
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  printf '%-46s %4s %12s req/s %8.1f us CPU/request\n' "$label" "$conns" "$rate" \
    "$(awk -v t=$((after - before)) -v hz="$ticks" -v n="$total" 'BEGIN {print (n > 0 ? t / hz * 1e6 / n : 0)}')"
}

msie=(-H 'User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)' -H 'Connection: Keep-Alive')
browser=(-H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0')
printf '%-46s %4s %18s %25s\n' "" "conn" "rate" "server CPU"
start classic
for c in 1 32; do
  run "classic, small file, MSIE keep-alive" $c /small.bin "${msie[@]}"
  run "classic, small file, new connection each" $c /small.bin "${browser[@]}"
  run "classic, 400-entry page, MSIE (closed)" $c /many/ "${msie[@]}"
done
start standard
for c in 1 32; do
  run "standard, small file, browser keep-alive" $c /small.bin "${browser[@]}"
  run "standard, small file, Connection: close" $c /small.bin "${browser[@]}" -H 'Connection: close'
  run "standard, 400-entry page, chunked keep-alive" $c /many/ "${browser[@]}"
  run "standard, 400-entry page, Connection: close" $c /many/ "${browser[@]}" -H 'Connection: close'
done
