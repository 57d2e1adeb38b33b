#!/usr/bin/env bash
# Prints how well ordinary clients are served while slow clients attack: the
# real host in a temporary site tree on loopback (SERVER_MAXCONN 50,
# SERVER_MAXIDLE 10) faces, one after the other, a slow-headers attack, a
# slow-body attack and a slow-read attack of slowhttptest (1000 sockets each),
# and 2000 sockets that connect and send nothing.  During each attack a normal
# client asks for a small page twice a second, each request on a fresh
# connection with up to 10 s to complete; printed per attack are the fraction
# of those requests served and the worst wait.
#
# Needs slowhttptest (Debian package slowhttptest), python3 and curl; it
# installs nothing.
#   bench/slowclients.sh [seconds-per-attack] [host-executable]
# (default 60 s, and the Release build in build/, built first).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
host=${2:-}
for tool in slowhttptest python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian package $tool)"; exit 1; }
done
if [[ -z "$host" ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
  host=$PWD/build/velmorand
fi
host=$(cd "$(dirname "$host")" && pwd)/$(basename "$host")
(( $(ulimit -n) >= 4096 )) || ulimit -n 4096

tree=$(mktemp -d)
pid=
attacker=
cleanup() {
  [[ -n "$attacker" ]] && kill "$attacker" 2>/dev/null
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  rm -rf "$tree"
}
trap cleanup EXIT
mkdir -p "$tree"/{bin,cgi-bin,etc,htdocs}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_LOGLEVEL = "0"\nSERVER_MAXCONN = "50"\nSERVER_MAXIDLE = "10"\n' \
  "$port" > "$tree/etc/httpd.cfg"
echo "hello" > "$tree/htdocs/hello.txt"
head -c 1048576 /dev/urandom > "$tree/htdocs/large.bin"
(cd "$tree/bin" && exec "$host" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/hello.txt" && break; sleep 0.1; done
url=http://127.0.0.1:$port

# Polls /hello.txt twice a second for the given seconds, each request on a
# thread of its own, and prints "served/asked fraction worst-wait".
poll_normal() {
  python3 - "$port" "$1" <<'EOF'
import socket, sys, threading, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
results = []
def ask():
    start = time.monotonic()
    ok = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(max(0.1, 10 - (time.monotonic() - start)))
            s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
            ok = data.startswith(b"HTTP/1.0 200 OK\r\n") and data.endswith(b"hello\n\r\n\r\n")
    except OSError:
        pass
    results.append((ok, time.monotonic() - start))
threads = []
t0 = time.monotonic()
while time.monotonic() - t0 < secs:
    t = threading.Thread(target=ask)
    t.start()
    threads.append(t)
    time.sleep(0.5)
for t in threads:
    t.join()
served = [w for ok, w in results if ok]
worst = max(w for _, w in results) if results else 0.0
print("%d/%d %.0f%% %.2f s" % (len(served), len(results), 100.0 * len(served) / max(1, len(results)), worst))
EOF
}

# Opens 2000 connections that send nothing and holds them for the given seconds.
silent_sockets() {
  python3 - "$port" "$1" <<'EOF'
import socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
socks = []
end = time.monotonic() + secs
for _ in range(2000):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    socks.append(s)
while time.monotonic() < end:
    time.sleep(0.2)
EOF
}

ramp=5
attack() {  # label, then the attacking command
  local label=$1; shift
  "$@" >/dev/null 2>&1 &
  attacker=$!
  sleep "$ramp"
  printf '%-36s %s\n' "$label" "$(poll_normal $((secs - ramp)))"
  kill "$attacker" 2>/dev/null || true
  wait "$attacker" 2>/dev/null || true
  attacker=
  sleep 12  # what the attack left behind ends at the idle limit
}

printf '%-36s %s\n' "attack ($secs s each)" "served/asked fraction worst-wait"
attack "none" sleep "$secs"
# slowhttptest's own rate (50 new sockets a second) and follow-up interval (10 s).
attack "slow headers, 1000 sockets" slowhttptest -H -c 1000 -l "$secs" -u "$url/hello.txt"
attack "slow body, 1000 sockets" slowhttptest -B -c 1000 -s 8192 -l "$secs" -u "$url/hello.txt"
attack "slow read, 1000 sockets" slowhttptest -X -c 1000 -w 16 -y 64 -n 3 -z 32 -k 4 -l "$secs" -u "$url/large.bin"
attack "2000 silent sockets" silent_sockets "$secs"
