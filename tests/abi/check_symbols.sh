#!/usr/bin/env bash
# The library's exported symbols against the reviewed list.
#   check_symbols.sh LIBRARY LIST           fails with the difference when they differ
#   check_symbols.sh --write LIBRARY LIST   writes LIBRARY's symbols into LIST
# A symbol is its nm type letter and its demangled name, one a line, sorted
# bytewise so that the list reads the same whoever builds it.  Symbols the
# sanitizer runtimes add to an instrumented build are not part of the interface.
set -euo pipefail
write=0
if [[ ${1:-} == --write ]]; then
  write=1
  shift
fi
if [[ $# != 2 ]]; then
  echo "usage: $0 [--write] LIBRARY LIST" >&2
  exit 2
fi
library=$1 list=$2
exported() {
  nm -D --defined-only -C "$library" | cut -d' ' -f2- |
    grep -Ev ' (__asan|__odr_asan|__tsan|__ubsan|__sanitizer|__lsan)' | LC_ALL=C sort -u
}
if [[ $write == 1 ]]; then
  exported >"$list"
  exit 0
fi
if diff -u --label "$list (reviewed)" --label "$library (built)" "$list" <(exported); then
  exit 0
fi
cat <<MESSAGE

The library exports a different set of symbols than the reviewed list
(lines with + are new, lines with - are gone).  If the change is meant, write
the list and commit it with the change, so that review sees the interface move:

  $0 --write $library $list
MESSAGE
exit 1
