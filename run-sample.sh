#!/usr/bin/env bash
# Builds Velmorand and serves the bundled sample site on http://127.0.0.1:8080/
# (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
cd site/bin
exec ../../build/velmorand "$@"
