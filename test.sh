#!/usr/bin/env bash
# Builds Velmorand and runs every test (unit and end-to-end).
#   ./test.sh              plain Release build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --tsan       ThreadSanitizer build in build-tsan/
# Extra arguments after the build choice go to ctest (e.g. -R e2e.test_files).
set -euo pipefail
cd "$(dirname "$0")"

# The tests run real tools.  Each entry is "package:file-or-command"; a
# missing one is named with the command that installs it before anything is
# built.  Without the optional ones some tests skip themselves.
required=(g++:g++ cmake:cmake make:make libgtest-dev:/usr/include/gtest/gtest.h
  python3:python3 binutils:readelf pkg-config:pkg-config curl:curl perl:perl php-cli:php)
optional=(wget:wget chromium:chromium chromium-driver:chromedriver haproxy:haproxy openssl:openssl
  dpkg-dev:dpkg-architecture lintian:lintian systemd:systemd-analyze logrotate:/usr/sbin/logrotate
  groff-base:groff file:file media-types:/etc/mime.types
  python3-requests:/usr/lib/python3/dist-packages/requests python3-h11:/usr/lib/python3/dist-packages/h11
  goaccess:goaccess)
missing() {
  local entry out=()
  for entry in "$@"; do
    local pkg=${entry%%:*} what=${entry#*:}
    if [[ $what == /* ]]; then [[ -e $what ]] || out+=("$pkg")
    else command -v "$what" >/dev/null || out+=("$pkg"); fi
  done
  echo "${out[*]}"
}
need=$(missing "${required[@]}")
want=$(missing "${optional[@]}")
if [[ -n $need ]]; then
  echo "test.sh: the tests need these Debian packages, which are missing: $need" >&2
  echo "Install them (and the optional ones) with:" >&2
  echo "  sudo apt-get install $need${want:+ $want}" >&2
  echo "To build without the tests: cmake -S . -B build -DVELMORAND_TESTS=OFF && cmake --build build" >&2
  exit 1
fi
if [[ -n $want ]]; then
  echo "test.sh: some tests will skip themselves; missing Debian packages: $want" >&2
  echo "  sudo apt-get install $want" >&2
fi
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
