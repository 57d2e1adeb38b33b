#!/usr/bin/env bash
# Prints how well ordinary clients are served while slow clients attack: the
# real host in a temporary site tree on loopback (SERVER_MAXCONN 50,
# SERVER_MAXIDLE 10) faces, one after the other, the slow-headers, slow-body
# and slow-read attacks of slowhttptest (1000 sockets each, and its headers
# attack with 300 sockets at a one-second interval), 2000 sockets that connect
# and send nothing, and attackers of its own that connect again whenever they
# are cut: 300 sockets sending a header byte, or a CR LF, every 0.5 s; 60 POST
# bodies (4 MiB declared) sending 300 bytes every 0.5 s, above the minimum
# rate; and POST bodies declared but never sent (300 of 4 MiB, 8 of 32 MiB).
# Every attacker connects from 127.0.0.1.  During each attack normal clients
# ask for a small page twice a second from the attackers' address (the
# single-address case) and twice a second from 127.0.0.2 (a second address),
# each request on a fresh connection with up to 10 s to complete, a steady
# client downloads an 8 MiB file from 127.0.0.3 reading 500 KB/s, and five
# slow readers from the attackers' address, with Internet-sized segments (MSS
# 1460) and a 16 KiB receive buffer, download files sized to last the attack:
# three steady at 5, 20 and 50 KB/s, and two at 5 and 20 KB/s on average that
# pause up to 2 s at a time and catch up.  Printed per attack and address:
# the requests served, the worst wait, how many took over 2 s (or failed);
# then whether the download arrived whole, and for each slow reader "ok"
# (whole) or where it was cut.
#
# Needs slowhttptest (Debian package slowhttptest), python3 and curl; it
# installs nothing.
#   bench/slowclients.sh [seconds-per-attack] [host-executable]
# (default 60 s, and the Release build in build/, built first).
# HTTP_MODE=standard runs the server under SERVER_HTTP_MODE "standard" (the
# default is classic), where the normal clients check the standard framing.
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
mode=${HTTP_MODE:-classic}
if [[ $mode != classic && $mode != standard ]]; then
  echo "slowclients.sh: HTTP_MODE is classic or standard, not '$mode'" >&2
  exit 2
fi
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
printf 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_LOGLEVEL = "0"\nSERVER_MAXCONN = "50"\nSERVER_MAXIDLE = "10"\nSERVER_HTTP_MODE = "%s"\n' \
  "$port" "$mode" > "$tree/etc/httpd.cfg"
echo "hello" > "$tree/htdocs/hello.txt"
head -c 1048576 /dev/urandom > "$tree/htdocs/large.bin"
head -c 8388608 /dev/urandom > "$tree/htdocs/steady.bin"
ramp=5
for rate in 5000 20000 50000; do  # a slow reader's file lasts the poll, less 5 s to connect
  head -c $((rate * (secs - ramp - 5))) /dev/urandom > "$tree/htdocs/paced$rate.bin"
done
(cd "$tree/bin" && exec "$host" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/hello.txt" && break; sleep 0.1; done
url=http://127.0.0.1:$port

# Polls /hello.txt twice a second from each of 127.0.0.1 and 127.0.0.2 for
# the given seconds, each request on a thread of its own, while a steady
# client downloads steady.bin from 127.0.0.3 reading 500 KB/s and the slow
# readers take their paced files; prints "served/asked fraction worst-wait
# over-2-s" for each address, then the download and the slow readers.
poll_normal() {
  python3 - "$port" "$1" "$tree/htdocs" "$mode" <<'EOF'
import hashlib, os, socket, sys, threading, time
port, secs, htdocs = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
# What follows a file's bytes: CR LF CR LF under classic, nothing under standard.
trailer = b"\r\n\r\n" if sys.argv[4] == "classic" else b""
steady = os.path.join(htdocs, "steady.bin")
results = {"127.0.0.1": [], "127.0.0.2": []}
def ask(source):
    start = time.monotonic()
    ok = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
            s.settimeout(max(0.1, 10 - (time.monotonic() - start)))
            s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
            ok = data.startswith(b"HTTP/1.0 200 OK\r\n") and data.endswith(b"\r\n\r\nhello\n" + trailer)
    except OSError:
        pass
    results[source].append((ok, time.monotonic() - start))
download = {}
def download_steadily():
    with open(steady, "rb") as f:
        want = f.read()
    got = bytearray()
    try:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.settimeout(30)
            s.bind(("127.0.0.3", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /steady.bin HTTP/1.0\r\n\r\n")
            start = time.monotonic()
            while True:
                piece = s.recv(16384)
                if not piece:
                    break
                got += piece
                time.sleep(max(0.0, start + len(got) / 500000 - time.monotonic()))
    except OSError as e:
        download["error"] = type(e).__name__
    body = bytes(got).partition(b"\r\n\r\n")[2]
    download["whole"] = body == want + trailer
    download["bytes"] = len(body)
# A slow reader: MSS 1460 and a 16 KiB receive buffer, taking `rate` bytes a
# second on average; with pauses, it stops 2 s of every 5 and catches up.
readers = {}
def read_paced(name, rate, pauses):
    with open(os.path.join(htdocs, "paced%d.bin" % rate), "rb") as f:
        want = f.read()
    got = bytearray()
    try:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
            s.settimeout(30)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /paced%d.bin HTTP/1.0\r\n\r\n" % rate)
            start = time.monotonic()
            while True:
                elapsed = time.monotonic() - start
                if pauses and elapsed % 5 >= 3:
                    time.sleep(5 - elapsed % 5)
                elif len(got) >= rate * elapsed:
                    time.sleep(min(0.05, len(got) / rate - elapsed + 0.001))
                else:
                    piece = s.recv(1460)
                    if not piece:
                        break
                    got += piece
    except OSError as e:
        readers[name] = "%s@%d" % (type(e).__name__[:5], len(got))
        return
    readers[name] = "ok" if bytes(got).partition(b"\r\n\r\n")[2] == want + trailer else "cut@%d" % len(got)
paced = [("5k", 5000, False), ("20k", 20000, False), ("50k", 50000, False), ("5k~", 5000, True), ("20k~", 20000, True)]
threads = [threading.Thread(target=download_steadily)]
threads += [threading.Thread(target=read_paced, args=row) for row in paced]
for t in threads:
    t.start()
t0 = time.monotonic()
while time.monotonic() - t0 < secs:
    for source in results:
        t = threading.Thread(target=ask, args=(source,))
        t.start()
        threads.append(t)
    time.sleep(0.5)
for t in threads:
    t.join()
columns = []
for source, asked in results.items():
    served = [w for ok, w in asked if ok]
    worst = max(w for _, w in asked) if asked else 0.0
    slow = sum(1 for ok, w in asked if not ok or w > 2)
    columns.append("%d/%d %.0f%% %.2f s %d" % (len(served), len(asked), 100.0 * len(served) / max(1, len(asked)),
                                             worst, slow))
dl = "whole" if download["whole"] else "cut at %d (%s)" % (download["bytes"], download.get("error", "closed"))
print("%-24s %-24s %-6s %s" % (columns[0], columns[1], dl,
                              " ".join("%s:%s" % (n, readers.get(n, "?")) for n, _, _ in paced)))
EOF
}

# Attackers that connect again whenever the server ends their connection,
# for the given seconds, in one of these modes: "head" (300 sockets, a header
# byte every 0.5 s), "crlf" (300, a CR LF every 0.5 s), "body" (60 POSTs of
# 4 MiB, 300 bytes every 0.5 s) or "unsent COUNT MIB" (COUNT sockets, each
# declaring a POST body of MIB MiB and sending none of it).
reconnecting() {
  python3 - "$port" "$@" <<'EOF'
import socket, sys, time
port, secs, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
post = b"POST /hello.txt HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
if mode == "head":
    count, first, drip, step = 300, b"GET /hello.txt HTTP/1.0\r\n", b"X-Drip: abcdefghijklmnopqrstuvwxyz", 1
elif mode == "crlf":
    count, first, drip, step = 300, b"", b"\r\n", 2
elif mode == "body":
    count, first, drip, step = 60, post % (4 << 20), b"b" * 300, 300
else:
    count, first, drip, step = int(sys.argv[4]), post % (int(sys.argv[5]) << 20), b"", 0
def connect():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return [s, 0, False]  # socket, drip bytes sent, first part sent
def tick(entry):
    s, sent, started = entry
    try:
        if s.recv(4096, socket.MSG_DONTWAIT) == b"":
            raise ConnectionResetError
    except BlockingIOError:
        pass
    if not started:
        if first:
            s.send(first)
        entry[2] = True
    elif step:
        at = sent % len(drip)
        entry[1] += s.send((drip[at:] + drip)[:step])
socks = [connect() for _ in range(count)]
end = time.monotonic() + secs
while time.monotonic() < end:
    time.sleep(0.5)
    for entry in socks:
        try:
            tick(entry)
        except (BlockingIOError, InterruptedError):
            pass  # still connecting, or a full window
        except OSError:
            entry[0].close()
            entry[:] = connect()
for entry in socks:
    entry[0].close()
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

attack() {  # label, then the attacking command
  local label=$1; shift
  "$@" >/dev/null 2>&1 &
  attacker=$!
  sleep "$ramp"
  printf '%-40s %s\n' "$label" "$(poll_normal $((secs - ramp)))"
  kill "$attacker" 2>/dev/null || true
  wait "$attacker" 2>/dev/null || true
  attacker=
  sleep 12  # what the attack left behind ends at the idle limit
}

echo "SERVER_HTTP_MODE $mode"
printf '%-40s %-24s %-24s %-6s %s\n' "attack ($secs s each)" "from 127.0.0.1" "from 127.0.0.2" "download" \
  "slow readers (127.0.0.1)"
printf '%-40s %-24s %-24s %-6s %s\n' "" "served/asked % worst >2s" "served/asked % worst >2s" "(.3)" \
  "KB/s, ~: pausing"
attack "none" sleep "$secs"
# slowhttptest's own rate (50 new sockets a second) and follow-up interval (10 s).
attack "slow headers, 1000 sockets" slowhttptest -H -c 1000 -l "$secs" -u "$url/hello.txt"
attack "slow headers, 300 sockets, 1 s apart" slowhttptest -H -c 300 -i 1 -r 300 -l "$secs" -u "$url/hello.txt"
attack "slow body, 1000 sockets" slowhttptest -B -c 1000 -s 8192 -l "$secs" -u "$url/hello.txt"
attack "slow read, 1000 sockets" slowhttptest -X -c 1000 -w 16 -y 64 -n 3 -z 32 -k 4 -l "$secs" -u "$url/large.bin"
attack "2000 silent sockets" silent_sockets "$secs"
attack "header byte every 0.5 s, 300 sockets" reconnecting "$secs" head
attack "CR LF every 0.5 s, 300 sockets" reconnecting "$secs" crlf
attack "body 600 B/s, 60 of 4 MiB" reconnecting "$secs" body
attack "bodies unsent, 300 of 4 MiB" reconnecting "$secs" unsent 300 4
attack "bodies unsent, 8 of 32 MiB" reconnecting "$secs" unsent 8 32
