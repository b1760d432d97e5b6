#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the fuzz targets with clang, libFuzzer, AddressSanitizer
# and UBSan into build-fuzz/, then runs each target (all of tests/fuzz/ by default) for
# SECONDS (default 60) on a copy of its seed corpus. New inputs stay in
# build-fuzz/fuzz-work/<target>/corpus; a crash input is copied to tests/fuzz/corpus/<target>/
# as crash-<hash>, so that every later build replays it. Exits 1 when a target found one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do
    t=$(basename "$f" .cpp)
    targets+=("${t#fuzz_}")
  done
fi
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYVTOF_SANITIZE=address \
  -DYVTOF_FUZZ=ON -DYVTOF_BUILD_BENCH=OFF -DYVTOF_BUILD_TOOLS=OFF >"$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/#/fuzz_}"

found=0
for t in "${targets[@]}"; do
  work=$dir/fuzz-work/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -n tests/fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  echo "=== fuzz_$t for ${seconds}s ==="
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log.txt" 2>&1
  rc=$?
  set -e
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE' "$work/log.txt" || true
  for a in "$work"/artifacts/*; do
    [ -f "$a" ] || continue
    dest=tests/fuzz/corpus/$t/$(basename "$a")
    cp "$a" "$dest"
    echo "finding kept as $dest"
    found=1
  done
  if [ $rc -ne 0 ]; then
    tail -40 "$work/log.txt"
    found=1
  fi
done
exit $found
