#!/usr/bin/env bash
# Restarts under load: the server runs on a listening socket passed as a
# service manager passes one (the socket outlives each server), wrk keeps
# 32 connections busy with a small file, and the server is stopped and
# started again every few seconds.  Prints wrk's summary, whose socket
# errors ("connect") count refused connections, and the restarts made.
# BIND=1 restarts a server that binds its port itself instead, for the
# comparison.  Needs wrk.
#   [BIND=1] bench/restartload.sh [seconds] [restarts]   (default 12 and 5)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-12}
restarts=${2:-5}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{bin,cgi-bin,etc,htdocs}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_LOGLEVEL = "0"\nSERVER_MAXCONN = "200"\n' \
  "$port" > "$tree/etc/httpd.cfg"
head -c 512 /dev/urandom > "$tree/htdocs/small.bin"

# The launcher holds the socket, starts each server with it as descriptor 3,
# and runs wrk meanwhile.
python3 - "$PWD/build/velmorand" "$tree/bin" "$secs" "$restarts" "$port" "${BIND:-}" <<'EOF'
import os, socket, subprocess, sys, time
host, bindir, secs, restarts, port = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
bind = sys.argv[6] == "1"
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", port))
sock.listen(4096)
if bind:
    sock.close()

def start():
    if bind:
        return subprocess.Popen([host, "--drain", "5"], cwd=bindir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    def passfd():
        if sock.fileno() != 3:
            os.dup2(sock.fileno(), 3)
        os.set_inheritable(3, True)
    return subprocess.Popen(["/bin/sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1; export LISTEN_PID LISTEN_FDS; '
                             'exec "$0" --drain 5', host], cwd=bindir, preexec_fn=passfd, close_fds=False,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

server = start()
time.sleep(0.5)
wrk = subprocess.Popen(["wrk", "-t2", "-c32", "-d%ds" % secs, "http://127.0.0.1:%d/small.bin" % port])
made = 0
for _ in range(restarts):
    time.sleep(secs / (restarts + 1))
    server.terminate()
    server.wait(30)
    server = start()
    made += 1
wrk.wait()
server.terminate()
server.wait(30)
print("restarts: %d" % made)
EOF
