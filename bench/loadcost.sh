#!/usr/bin/env bash
# Prints the library's resident cost at load: the resident memory of a small
# program that uses libstdc++, then after it loads the library with dlopen,
# then after init() with SERVER_MAXCONN 50 in a temporary site tree on a
# loopback port.  Each figure is VmRSS of /proc/self/status.
#   bench/loadcost.sh [library]   (default: the Release build in build/, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-}
if [[ -z "$lib" ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
  lib=$PWD/build/libvelmorand.so
fi
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{bin,cgi-bin,etc,htdocs}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_LOGLEVEL = "0"\nSERVER_MAXCONN = "50"\n' \
  "$port" > "$tree/etc/httpd.cfg"
cat > "$tree/probe.cpp" <<'CPP'
#include <dlfcn.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
static long rsskb() {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) sscanf(line + 6, "%ld", &kb);
    if (f != nullptr) fclose(f);
    return kb;
}
int main(int argc, char **argv) {
    std::string keep(argv[0]);  // libstdc++ is in use before anything is measured
    long base = rsskb();
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (lib == nullptr) { fprintf(stderr, "%s\n", dlerror()); return 1; }
    long loaded = rsskb();
    auto init = reinterpret_cast<void (*)()>(dlsym(lib, "_ZN9velmorand4initEv"));
    if (init == nullptr || argc < 3 || chdir(argv[2]) != 0) return 1;
    int out = dup(1);
    freopen("/dev/null", "w", stdout);
    init();
    long started = rsskb();
    dprintf(out, "libstdc++ program       %6ld KB\n", base);
    dprintf(out, "library loaded          %6ld KB  (+%ld KB)\n", loaded, loaded - base);
    dprintf(out, "after init, 50 slots    %6ld KB  (+%ld KB)\n", started, started - base);
    return keep.empty();
}
CPP
g++ -O2 -std=c++20 -o "$tree/probe" "$tree/probe.cpp" -ldl
"$tree/probe" "$lib" "$tree/bin"
