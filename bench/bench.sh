#!/usr/bin/env bash
# Prints request rates of a Release build against a temporary site tree on
# loopback: a small static file, a 1 MiB file, the not-found page and a
# 300-entry directory listing, without and with keep-alive.  Needs wrk.
#   bench/bench.sh [seconds-per-run]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

tree=$(mktemp -d)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$tree"; }
trap cleanup EXIT
mkdir -p "$tree"/{bin,cgi-bin,etc,htdocs/many}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_LOGLEVEL = "0"\nSERVER_MAXCONN = "200"\n' "$port" > "$tree/etc/httpd.cfg"
head -c 512 /dev/urandom > "$tree/htdocs/small.bin"
head -c 1048576 /dev/urandom > "$tree/htdocs/large.bin"
for i in $(seq 1 300); do : > "$tree/htdocs/many/entry-$i.txt"; done
(cd "$tree/bin" && exec "$OLDPWD/build/velmorand" >/dev/null) &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/small.bin" && break; sleep 0.1; done

run() {  # label, path, extra wrk args...
  local label=$1 path=$2; shift 2
  local rate
  rate=$(wrk -t2 -c32 -d"${secs}s" "$@" "http://127.0.0.1:$port$path" | awk '/Requests\/sec/ {print $2}')
  printf '%-34s %12s req/s\n' "$label" "$rate"
}
ka=(-H 'User-Agent: MSIE 6.0' -H 'Connection: Keep-Alive')
run "small file, new connection each" /small.bin -H 'Connection: close'
run "small file, keep-alive" /small.bin "${ka[@]}"
run "1 MiB file, keep-alive" /large.bin "${ka[@]}"
run "not-found page, keep-alive" /missing "${ka[@]}"
run "300-entry listing, keep-alive" /many/ "${ka[@]}"
