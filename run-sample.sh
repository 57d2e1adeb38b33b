#!/usr/bin/env bash
# Builds Velmorand and serves the bundled sample site on http://127.0.0.1:8080/
# (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")"
# Its own build tree without the tests, so it needs only g++, CMake and make.
cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DVELMORAND_TESTS=OFF
cmake --build build-sample -j"$(nproc)"
cd site/bin
exec ../../build-sample/velmorand "$@"
