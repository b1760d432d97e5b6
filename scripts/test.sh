#!/usr/bin/env bash
# Installs what the tests need, checks the formatting of the sources, then builds and runs the
# tests three times: a normal build (whose compile commands clang-tidy checks), an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer build of the
# threaded tests (virtual camera, transport, capture). The normal build's ctest includes the
# Python tests (pytest, test "python"), the API reference built with warnings as errors (test
# "api_docs") and the documentation's shell, C and Python blocks run against virtual cameras
# (test "doc_snippets"); the install tree is checked after it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
echo "=== layer rule (no public call below the public layer) ==="
bash scripts/check_layers.sh
jobs=$(nproc 2>/dev/null || echo 2)

run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

echo "=== formatting (clang-format) ==="
bash scripts/check_style.sh format

echo "=== normal build ==="
bash scripts/build.sh build -DYVTOF_SANITIZE=none -DYVTOF_BUILD_TESTS=ON -DYVTOF_BUILD_BENCH=ON -DYVTOF_BUILD_TOOLS=ON

echo "=== static checks (clang-tidy) ==="
bash scripts/check_style.sh tidy build
run_ctest build

echo "=== install tree (CMake package, pkg-config, installed tool) ==="
bash scripts/install_check.sh build

echo "=== Python package built and installed by pip from the source tree ==="
bash scripts/pip_check.sh build

echo "=== soak (one minute at 30 fps, a random fault every few seconds) ==="
bash scripts/soak.sh 1

echo "=== benchmarks (short run) ==="
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.05 2>&1 | grep -v '^\*\*\*' || exit 1
done

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
bash scripts/build.sh build-asan -DYVTOF_SANITIZE=address -DYVTOF_BUILD_TESTS=ON -DYVTOF_BUILD_BENCH=OFF -DYVTOF_BUILD_TOOLS=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan

echo "=== ThreadSanitizer build (threaded tests) ==="
bash scripts/build.sh build-tsan -DYVTOF_SANITIZE=thread -DYVTOF_BUILD_TESTS=ON -DYVTOF_BUILD_BENCH=OFF -DYVTOF_BUILD_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L threaded

if [ -x e2e/run.sh ]; then
  echo "=== real-kernel end-to-end run ==="
  bash e2e/run.sh --build build
fi
