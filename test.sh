#!/usr/bin/env bash
# Builds Velmorand and runs every test (unit and end-to-end).
#   ./test.sh              plain Release build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --tsan       ThreadSanitizer build in build-tsan/
# Extra arguments after the build choice go to ctest (e.g. -R e2e.test_files).
set -euo pipefail
cd "$(dirname "$0")"
dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
  --sanitize|--asan)
    shift
    dir=build-asan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAND_ASAN=ON)
    ;;
  --tsan)
    shift
    dir=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAND_TSAN=ON)
    ;;
esac
# CI adds -DVELMORAND_WERROR=ON through this variable.
read -r -a extra <<<"${VELMORAND_CMAKE_FLAGS:-}"
cmake -S . -B "$dir" "${flags[@]}" "${extra[@]}"
cmake --build "$dir" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" "$@"
