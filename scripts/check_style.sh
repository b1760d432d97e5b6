#!/usr/bin/env bash
# check_style.sh format            every tracked C and C++ file is as .clang-format writes it
# check_style.sh tidy BUILD_DIR    .clang-tidy's checks pass on the library, the virtual
#                                  camera, the tools, the benchmarks, the examples and the
#                                  real-kernel rig, compiled as BUILD_DIR's
#                                  compile_commands.json says
# Both fail on the first finding and print what to run. The tests and the Python module are
# not tidied: the tests' 80 units would take longer than the rest together on two cores, and
# pybind11 passes its handles by value by design.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp'
  else
    find . \( -path './build*' -o -path './.git' \) -prune -o \
      \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print
  fi
}

check_format() {
  local out
  if ! out=$(sources | xargs -r -d '\n' clang-format --dry-run --Werror 2>&1); then
    printf '%s\n' "$out" | grep -E '^[^ ].*(error|warning):' | cut -d: -f1 | sort -u |
      sed 's/^/  not formatted: /'
    echo "check_style: run  clang-format -i FILE...  on the files above" >&2
    return 1
  fi
  echo "check_style: clang-format: $(sources | wc -l) files formatted"
}

check_tidy() {
  local build=${1:?usage: check_style.sh tidy BUILD_DIR}
  build=$(cd "$build" && pwd)
  [ -f "$build/compile_commands.json" ] || {
    echo "check_style: $build/compile_commands.json missing (configure with CMake first)" >&2
    return 1
  }
  local jobs log rc=0
  jobs=$(nproc 2>/dev/null || echo 2)
  log=$(mktemp)
  # run-clang-tidy colours its output whatever the terminal; the log keeps plain text. Warning
  # switches of GCC's alone (-Wno-restrict for g++ 12) are unknown to clang and not a finding.
  run-clang-tidy -p "$build" -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option \
    "$root/(src|sim|tools|bench|examples|e2e)/" >"$log" 2>&1 || rc=$?
  sed -i 's/\x1b\[[0-9;]*m//g' "$log"
  if [ "$rc" -ne 0 ] || grep -qE ': (warning|error): ' "$log"; then
    grep -E -A3 ': (warning|error): ' "$log" || tail -40 "$log"
    rm -f "$log"
    echo "check_style: clang-tidy found the problems above (see .clang-tidy for the checks)" >&2
    return 1
  fi
  rm -f "$log"
  echo "check_style: clang-tidy: clean"
}

case "${1:-}" in
  format) check_format ;;
  tidy) shift; check_tidy "$@" ;;
  *) echo "usage: check_style.sh format | tidy BUILD_DIR" >&2; exit 2 ;;
esac
